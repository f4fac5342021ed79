#include "daemon/KivoxDaemonRun.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "daemon/KivoxConfFile.h"
#include "daemon/KivoxConfOptions.h"
#include "daemon/KivoxControl.h"
#include "daemon/KivoxNotify.h"
#include "daemon/KivoxPidFile.h"
#include "net/SocketHandle.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLog.h"
#include "web/KivoxPlane.h"
#include "server/KivoxTime.h"


namespace {

const char* const SettingsFileName = "kivoxd.conf";
const char* const RoomListFileName = "xroomlist.txt";
// The password the packaged sample kivoxd.conf and the setup's default use.
const char* const SamplePassword = "TuRnStIlE";

// Each client holds a descriptor; the usual soft limit of 1024 would refuse
// clients long before the hard limit that the administrator granted.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Settings that load but surprise: told at every start, on standard error
// before the fork and in xlog.txt once the server exists.
std::vector<std::string> SettingWarnings(const TKivoxServerSettings& settings) {
  std::vector<std::string> warnings;
  if (settings.Password == SamplePassword)
    warnings.push_back("Warning: Password is the sample one (" + std::string(SamplePassword) +
                       "); anybody can log in as administrator. Change it in kivoxd.conf.");
  if (settings.MaxUsers < 0)
    warnings.push_back("Warning: MaxUsers=" + std::to_string(settings.MaxUsers) +
                       " is below 0: every join will be refused. 0 means no limit.");
  return warnings;
}

// LinkName defaults to the server's own name; a linked server must have one
// that can travel. Empty when it has, else why not.
std::string ResolveLinkName(TKivoxServerSettings& settings) {
  if (!settings.Link.Enabled || !settings.Link.Name.empty()) return {};
  const std::string name = DefaultLinkName(settings.ServerDomain);
  if (!ValidLinkName(name))
    return "Link is set but LinkName is not, and the server's name '" + name +
           "' is not 1 to 32 letters, digits, '.' and '-'; set LinkName= in kivoxd.conf";
  settings.Link.Name = name;
  return {};
}

}  // namespace

int TKivoxDaemonRun::Run() {
  std::cout << "\nKivox Server V2.01b by Tolmar\n";
  if (!PrepareSettings()) return 1;
  if (const std::string why = ResolveLinkName(settings_); !why.empty()) {
    std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << why << std::endl;
    return 1;
  }
  for (const auto& warning : SettingWarnings(settings_))
    std::cerr << JournalPrefix(TLogPriority::Refusal) << "kivoxd: " << warning << '\n';
  std::cerr << std::flush;
  // Bound before the fork, so that an address in use fails the start at
  // once, like a bad setting does.
  plane_ = std::make_unique<TKivoxPlane>(settings_.Plane, KIVOX_VERSION);
  try {
    plane_->Bind();
    if (!plane_->Where().empty()) planeNotice_ = "Status plane on " + plane_->Where();
  } catch (const std::exception& error) {
    // Only an address the operator chose must be had; the default may be
    // another server's on this host, and the voice service matters more.
    if (settings_.Plane.HttpSet) {
      std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << error.what() << std::endl;
      return 1;
    }
    planeNotice_ = std::string("Warning: status plane off: ") + error.what() +
                   "; set Http=address:port (or Http=off) in kivoxd.conf";
    std::cerr << JournalPrefix(TLogPriority::Refusal) << "kivoxd: " << planeNotice_ << std::endl;
  }
  if (!planeNotice_.empty()) std::cout << planeNotice_ << '\n' << std::flush;

  if (const int status = Detach(); status >= 0) return status;
  // Blocked before any server thread exists, so every thread inherits the
  // mask and only the main thread's sigwait ever takes these signals.
  const sigset_t signals = BlockSignals();
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  // A size limit on files (ulimit -f) makes a write fail with EFBIG rather
  // than end the voice service; the history keeps its records and retries.
  ::signal(SIGXFSZ, SIG_IGN);
  plane_->Start([this](const std::string& line) { HistoryLog(line); });
  const std::string historyWarning = HistoryWarning();
  // Its threads start here, in the process that serves; an unreachable bus
  // is no start error, the link keeps trying.
  if (settings_.Link.Enabled) {
    try {
      link_ = std::make_unique<TKivoxLink>(settings_.Link, TKivoxTiming{});
      link_->Start();
    } catch (const std::exception& error) {
      const std::string failure = std::string("Link cannot start: ") + error.what();
      startLog_.Line(failure);
      if (report_.Waiting())
        report_.Tell("F" + failure);
      else
        std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << failure << std::endl;
      return 1;
    }
  }
  if (!historyWarning.empty() && !report_.Waiting())
    std::cerr << JournalPrefix(TLogPriority::Refusal) << "kivoxd: " << historyWarning << std::endl;
  // The first start is truthful: whoever started us learns whether the
  // server listens, and why not.
  if (const std::string failure = Serve(); !failure.empty()) {
    startLog_.Line(failure);
    // Nothing listens any more by the time the parent hears of it.
    FreeServer();
    if (report_.Waiting()) {
      report_.Tell("F" + failure);
    } else {
      std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << failure << std::endl;
    }
    return 1;
  }
  plane_->StartHttp();
  if (report_.Waiting()) {
    report_.Tell("R" + (historyWarning.empty() ? "" : "kivoxd: " + historyWarning + "\n"));
  } else {
    StartedLine();
  }
  NotifyServiceManager("READY=1\nSTATUS=Serving on port " + std::to_string(settings_.Port));
  return WaitForSignals(signals);
}

void TKivoxDaemonRun::StartedLine() const {
  std::cout << "\nDaemon started " << DateTimeText() << " on port " << settings_.Port << "\n\n"
            << std::flush;
}

bool TKivoxDaemonRun::PrepareSettings() {
  std::string loadError;
  try {
    LoadSettings(SettingsFileName, settings_, std::cout);
    return true;
  } catch (const EKivoxOptionError& error) {
    // The seven lines are good: the setup would only write the others away.
    std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << error.what() << std::endl;
    return false;
  } catch (const EKivoxSettingsUnreadable& error) {
    // The file is there: the operator's, not the setup's to replace.
    std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << error.what()
              << "; the file is left as it is" << std::endl;
    return false;
  } catch (const std::exception& error) {
    loadError = error.what();
    std::cout << "\nFailed loading settings : " << loadError << '\n';
  }
  try {
    CreateSettings(SettingsFileName, settings_, std::cin, std::cout);
  } catch (const std::exception& error) {
    std::cout << "\nFailed to create .conf file " << error.what() << std::endl;
    // Without a terminal (the unit, a script) standard output may go
    // nowhere; the reason must still reach the journal.
    std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: no usable " << SettingsFileName << " (" << loadError
              << ") and the setup failed (" << error.what() << ")" << std::endl;
    return false;
  }
  // The setup kept the optional lines the file had; they apply now too.
  try {
    std::ostringstream summary;
    LoadSettings(SettingsFileName, settings_, summary);
    return true;
  } catch (const std::exception& error) {
    std::cerr << JournalPrefix(TLogPriority::Failure) << "kivoxd: " << error.what() << std::endl;
    return false;
  }
}

int TKivoxDaemonRun::Detach() {
  if (environment_.Foreground) {
    startLog_.Line("Running in foreground");
    return -1;
  }
  startLog_.Line("Forking to Daemon...");
  std::cout.flush();
  std::fflush(nullptr);
  if (!report_.Open()) {
    std::perror("pipe");
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    startLog_.Line("Fork failed");
    std::perror("fork 1");
    return 1;
  }
  if (pid > 0) {
    std::string warnings;
    if (const std::string failure = report_.AwaitChild(warnings); !failure.empty()) {
      std::cerr << "kivoxd: " << failure << std::endl;
      return 1;
    }
    std::cerr << warnings << std::flush;
    StartedLine();
    return 0;
  }
  if (::setsid() < 0) {
    std::perror("setsid");
    report_.Tell("Fsetsid: " + std::string(std::strerror(errno)));
    return 1;
  }
  // The descriptors stay taken by /dev/null so that no socket opened later
  // becomes standard input or output by accident.
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  startLog_.Line("Fork successful");
  return -1;
}

sigset_t TKivoxDaemonRun::BlockSignals() const {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Ctrl-C on a foreground daemon ends it like SIGTERM, PID file removed.
  if (environment_.Foreground) sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

std::string TKivoxDaemonRun::CreateServer() {
  try {
    server_ = std::make_unique<TKivox>(TKivoxTiming{}, DirectoryAddress());
    server_->Events = plane_->Events();
    server_->Counters = plane_->Counters();
    server_->Audit = plane_->AuditSink();
    if (link_) {
      server_->LinkOutbox = link_->Outbox();
      server_->LinkCounters = link_->Counters();
    }
  } catch (const std::exception& error) {
    return std::string("Failed to create server : ") + error.what();
  }
  startLog_.Line("Created Server");
  for (const auto& warning : SettingWarnings(settings_)) server_->Log(warning);
  if (!planeNotice_.empty()) server_->Log(planeNotice_);
  if (const std::string warning = HistoryWarning(); !warning.empty()) server_->Log(warning);
  {
    std::lock_guard guard(historyLogLock_);
    historyLog_ = server_.get();
  }
  return {};
}

std::string TKivoxDaemonRun::StartServer() {
  server_->ServerID = serverID_;
  std::string failure;
  try {
    if (server_->SetParams(settings_)) {
      plane_->Attach(*server_);
      if (link_) {
        link_->Attach(*server_);
        server_->Log("Link: linking as " + link_->Name());
      }
    } else
      failure = "Server did not start : " + server_->StartFailure;
  } catch (const std::exception& error) {
    failure = std::string("Server did not start : ") + error.what();
  }
  startLog_.Line("Set params");
  return failure;
}

std::string TKivoxDaemonRun::Serve() {
  if (std::string failure = CreateServer(); !failure.empty()) return failure;
  if (std::string failure = StartServer(); !failure.empty()) return failure;
  startLog_.Line("Setting PID");
  pidFile_ = std::make_unique<TPidFile>(environment_.PidFile);
  return pidFile_->Write(::getpid());
}

// Settings are only loaded here, never asked for: there is no terminal any
// more. They and the room list are checked before anything changes, so bad
// ones leave the server serving its clients. With the port unchanged the
// server applies them in place; a new port rebuilds the server, and one that
// still cannot start gives way to one built from the settings that served.
void TKivoxDaemonRun::Restart() {
  NotifyServiceManager(ReloadingState());
  TKivoxServerSettings fresh;
  std::string refusal;
  try {
    LoadSettings(SettingsFileName, fresh, std::cout);
    if (!std::ifstream(RoomListFileName)) refusal = std::string("File not found: ") + RoomListFileName;
  } catch (const std::exception& error) {
    refusal = std::string("Failed loading settings : ") + error.what();
  }
  if (!refusal.empty() && server_) {
    Verdict(ReloadRefusedLine + refusal + "; the running server goes on serving");
    return;
  }
  if (!refusal.empty()) {
    Verdict(ReloadRefusedLine + refusal);
    return;
  }
  // What the plane and the directory client took at start stays as it is.
  std::vector<std::string> restart;
  const TKivoxPlaneSettings& was = settings_.Plane;
  if (fresh.Plane.HttpEnabled != was.HttpEnabled || fresh.Plane.HttpHost != was.HttpHost ||
      fresh.Plane.HttpPort != was.HttpPort)
    restart.push_back("Http");
  if (fresh.Plane.HistoryDays != was.HistoryDays) restart.push_back("HistoryDays");
  if (fresh.Plane.AuditDays != was.AuditDays) restart.push_back("AuditDays");
  if (fresh.Directory != settings_.Directory) restart.push_back("Directory");
  // The link is the daemon's, kept across server rebuilds as it started.
  ResolveLinkName(fresh);
  if (fresh.Link != settings_.Link) restart.push_back("Link");
  fresh.Link = settings_.Link;
  // The parrot's room and recordings live with the server as it started.
  if (fresh.Guard.ParrotRoom != settings_.Guard.ParrotRoom) restart.push_back("ParrotRoom");
  fresh.Guard.ParrotRoom = settings_.Guard.ParrotRoom;
  if (!(fresh.Plane == settings_.Plane))
    startLog_.Line("Http and HistoryDays changes take effect at the next start");
  fresh.Plane = settings_.Plane;
  fresh.Directory = settings_.Directory;
  // Nobody notices a reload that keeps the port: the server takes the new
  // settings in place. Only a new port needs a new listener, and so a new
  // server.
  if (server_ && fresh.Port == settings_.Port) {
    std::vector<std::string> applied;
    try {
      applied = server_->ApplySettings(fresh);
    } catch (const std::exception& error) {
      Verdict(ReloadRefusedLine + std::string(error.what()) +
              "; the running server goes on serving");
      return;
    }
    settings_ = fresh;
    for (const auto& warning : SettingWarnings(settings_)) server_->Log(warning);
    ReportReload(applied, restart);
    Verdict(ReloadedLine);
    return;
  }
  const TKivoxServerSettings previous = settings_;
  const bool hadServer = server_ != nullptr;
  startLog_.Line("Freeing server");
  FreeServer();
  // The plane lives across rebuilds, its subscribers with it.
  settings_ = fresh;
  std::string failure = CreateServer();
  if (failure.empty()) failure = StartServer();
  if (failure.empty()) {
    // Told once the new server's xlog.txt exists.
    ReportReload({hadServer ? "Port " + std::to_string(fresh.Port) +
                                  " (a new listener; sessions on the old port ended)"
                            : std::string("every setting (a new server)")},
                 restart);
    Verdict(ReloadedLine);
    return;
  }
  startLog_.Line(failure);
  FreeServer();
  settings_ = previous;
  if (hadServer && CreateServer().empty() && StartServer().empty()) {
    server_->Log(ReloadRefusedLine + failure);
    Verdict(ReloadRefusedLine + failure + "; serving again with the previous settings");
    return;
  }
  FreeServer();
  Verdict(ReloadRefusedLine + failure + "; no server until the next signal");
}

// What a reload did, in the start log (where "-reload" prints it from) and
// in xlog.txt.
void TKivoxDaemonRun::ReportReload(const std::vector<std::string>& applied,
                                   const std::vector<std::string>& restart) {
  auto joined = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  const std::string appliedLine =
      ReloadAppliedLine + (applied.empty() ? std::string("nothing changed") : joined(applied));
  // "-reload" prints what changed; a reload that changed nothing just says so.
  if (!applied.empty()) startLog_.Line(appliedLine);
  if (server_) server_->Log(appliedLine);
  if (restart.empty()) return;
  const std::string restartLine = ReloadRestartLine + joined(restart);
  startLog_.Line(restartLine);
  if (server_) server_->Log(restartLine);
}

// The reload's outcome: in the start log, where "-reload" waits for it, in
// xlog.txt when a server runs, and to the service manager.
void TKivoxDaemonRun::Verdict(const std::string& line) {
  if (server_) server_->Log(line);
  startLog_.Line(line);
  NotifyServiceManager("READY=1\nSTATUS=" + line);
}

void TKivoxDaemonRun::FreeServer() {
  if (link_) link_->Detach();
  if (plane_) plane_->Detach();
  {
    std::lock_guard guard(historyLogLock_);
    historyLog_ = nullptr;
  }
  server_.reset();
}

void TKivoxDaemonRun::HistoryLog(const std::string& line) {
  std::lock_guard guard(historyLogLock_);
  if (historyLog_ != nullptr)
    historyLog_->Log(line);
  else
    std::cerr << JournalPrefix(LogPriorityOf(line)) << "kivoxd: " << line << std::endl;
}

std::string TKivoxDaemonRun::HistoryWarning() const {
  const std::string why = plane_->HistoryFailure();
  if (why.empty()) return {};
  return "Warning: history is off: " + why + "; the voice service runs without it";
}

int TKivoxDaemonRun::WaitForSignals(const sigset_t& signals) {
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGHUP) {
      NotifyServiceManager("STOPPING=1");
      // The one trace of a stop, in xlog.txt and the journal alike.
      if (server_) {
        size_t clients = 0;
        server_->Server.ForEachPeer([&](TIdPeerThread&) { ++clients; });
        server_->Log(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
                     ": " + std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                     " disconnected");
      }
      startLog_.Line("Freeing server");
      FreeServer();
      return 0;
    }
    Restart();
  }
}
