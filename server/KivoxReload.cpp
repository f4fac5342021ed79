// A reload applied in place: what an operator changes in kivoxd.conf or
// xroomlist.txt reaches the serving server without a session noticing.
#include "server/KivoxCallsignRules.h"
#include "server/KivoxClasses.h"
#include "server/KivoxLoginGuard.h"
#include "server/KivoxMonitor.h"
#include "server/KivoxRoomList.h"

// Each getter copies its value under SettingsLock, so a thread reading while ApplySettings runs
// sees a field either before or after the reload.
std::string TKivox::CurrentPassword() {
  std::lock_guard guard(SettingsLock);
  return Password;
}

std::string TKivox::DirectoryDescription() {
  std::lock_guard guard(SettingsLock);
  return ServerDomain + " " + ServerEmail + " " + ServerComment;
}

// The shared_ptr copy keeps the guard a caller holds alive even after a reload replaces
// LoginGuard.
std::shared_ptr<TKivoxLoginGuard> TKivox::CurrentLoginGuard() {
  std::lock_guard guard(SettingsLock);
  return LoginGuard;
}

std::shared_ptr<TKivoxCallsignRules> TKivox::CurrentCallsignRules() {
  std::lock_guard guard(SettingsLock);
  return CallsignRules;
}

// Answers the names of what changed, rooms as "room +name" or "room -name"; empty when the
// settings match the current ones.
std::vector<std::string> TKivox::ApplySettings(const TKivoxServerSettings& settings) {
  // Everything that can fail comes first, so a refusal changes nothing.
  std::vector<std::string> rooms = ReadStaticRooms(false);
  KeepParrotRoom(rooms);
  std::vector<std::string> changed;
  bool description = false;
  {
    std::lock_guard guard(SettingsLock);
    // Sets a directory text field only when it differs, and marks the description for
    // reregistration.
    auto text = [&](std::string& field, const std::string& value, const char* name) {
      if (field == value) return;
      field = value;
      changed.push_back(name);
      description = true;
    };
    // A rule that does not compile raises here, before any field is touched.
    const auto oldRules = CallsignRules;
    const auto oldGuard = LoginGuard;
    // If the new rules fail to compile, both pointers are put back and the error propagates before
    // any text field, password or room changes.
    try {
      BuildGuardLocked(settings.Guard);
    } catch (...) {
      CallsignRules = oldRules;
      LoginGuard = oldGuard;
      throw;
    }
    text(ServerDomain, settings.ServerDomain, "ServerDomain");
    text(ServerComment, settings.ServerComment, "ServerComment");
    text(ServerEmail, settings.ServerEmail, "ServerEmail");
    // A password change is reported but does not set description, so it never triggers
    // reregistration.
    if (Password != settings.Password) {
      Password = settings.Password;
      changed.push_back("Password");
    }
    StaticRooms = rooms;
  }
  if (MaxUsers != settings.MaxUsers) {
    MaxUsers = settings.MaxUsers;
    changed.push_back("MaxUsers");
  }
  if (VoxHold != double(settings.VoxHold)) {
    VoxHold = settings.VoxHold;
    changed.push_back("VoxHold");
  }
  const TKivoxGuardSettings& guard = settings.Guard;
  // Recomputed on every reload, whether or not TalkTimeout changed; with a TalkTimeoutSecondMs of
  // 1000, a TalkTimeout of 30 gives 30000.
  TalkTimeoutMs = static_cast<uint32_t>(guard.TalkTimeout) *
                  static_cast<uint32_t>(Timing.TalkTimeoutSecondMs);
  // old refers to guardSettings_ itself, so every comparison must come before the assignment
  // below.
  const TKivoxGuardSettings& old = guardSettings_;
  if (old.AdminFailures != guard.AdminFailures) changed.push_back("AdminFailures");
  if (old.AdminLockoutMinutes != guard.AdminLockoutMinutes) changed.push_back("AdminLockoutMinutes");
  if (old.PasswordChecksPerSecond != guard.PasswordChecksPerSecond)
    changed.push_back("PasswordChecksPerSecond");
  if (old.TalkTimeout != guard.TalkTimeout) changed.push_back("TalkTimeout");
  if (old.AllowCallsigns != guard.AllowCallsigns) changed.push_back("AllowCallsigns");
  if (old.DenyCallsigns != guard.DenyCallsigns) changed.push_back("DenyCallsigns");
  guardSettings_ = guard;

  // The room list is changed after SettingsLock is released.
  const TKivoxStaticRoomChange roomChange = RoomList->SetStaticRooms(rooms);
  for (const auto& name : roomChange.Added) {
    Log("Adding Room : " + name);
    changed.push_back("room +" + name);
  }
  for (const auto& name : roomChange.Removed) {
    Log("Static room removed : " + name);
    changed.push_back("room -" + name);
  }
  if (description && monitorThread_) monitorThread_->Reregister();
  return changed;
}
