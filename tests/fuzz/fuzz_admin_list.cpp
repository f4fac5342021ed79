// Decodes arbitrary bytes as kivostat does the server's admin user list:
// the type byte, the count, then the entries, each formatted and sorted into
// the rows and summed into the totals. The bytes arrive through a real
// connection that ends after them, so a short list fails at once.
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "console/KivoStat.h"
#include "console/KivoStatRows.h"
#include "console/KivoConsoleFunctions.h"
#include "net/IdTCPConnection.h"

namespace {

void DecodeList(TIdTCPConnection& connection) {
  ReadWireByte(connection);
  const int32_t count = ReadWireInt32(connection);
  TRowList rows;
  TCycleTotals totals;
  for (int32_t i = 0; i < count; ++i) {
    const TAdminUser user = ReadAdminUser(connection);
    totals.Add(user);
    rows.Add(FormatRow(user));
  }
  totals.AveragePing();
  FormatGeneral(totals.Traffic / 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  TSocketHandle writerEnd(ends[1]);
  TIdTCPConnection connection(TSocketHandle(ends[0]), "fuzz");
  connection.ReadTimeout = 5000;
  // The input goes in from a thread of its own, so that inputs larger than
  // the socket buffer cannot block the reader.
  std::jthread writer([&] {
    for (size_t sent = 0; sent < size;) {
      const ssize_t put = ::send(writerEnd.Get(), data + sent, size - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    ::shutdown(writerEnd.Get(), SHUT_WR);
  });
  try {
    DecodeList(connection);
  } catch (const std::exception&) {
    // Short, garbled or oversized lists are refused with an error.
  }
  connection.Disconnect();
  return 0;
}
