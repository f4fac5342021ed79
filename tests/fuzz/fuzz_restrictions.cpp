// Loads arbitrary bytes as "restrictions.kivox" and runs the store's
// operations on them, driven by the rest of the input. The store may refuse
// a file whose count promises more records than it holds (it raises); it
// must never crash, and a record it reports added must be in the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "net/IdTCPServer.h"
#include "server/KivoxRestrictions.h"
#include "server/KivoxSession.h"
#include "tests/fuzz/FuzzDir.h"

namespace {

const char* const StoreFile = "restrictions.kivox";
constexpr int32_t NeverExpires = 0x7FFFFFFF;

TClientInfo RecordFrom(FuzzedDataProvider& input) {
  TClientInfo record;
  // Small values, so that records of one input meet each other.
  record.ClientID = input.ConsumeIntegralInRange<int32_t>(0, 3);
  for (int part = 0; part < 4; ++part) record.Address[part] = input.ConsumeIntegralInRange<int32_t>(0, 1);
  record.Kind = input.ConsumeIntegralInRange<int32_t>(-1, 4);
  record.Expiry = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : NeverExpires;
  record.Callsign.Assign(input.ConsumeRandomLengthString(12));
  return record;
}

TKivoxSessionPtr SessionFrom(TIdTCPServer& server, FuzzedDataProvider& input) {
  auto connection = std::make_unique<TIdTCPServerConnection>(server, TSocketHandle(), "", 0, 0);
  auto session = std::make_shared<TKivoxSession>(server, std::move(connection));
  session->ClientID = input.ConsumeIntegralInRange<int32_t>(0, 3);
  for (int part = 0; part < 4; ++part) session->Address[part] = input.ConsumeIntegralInRange<int32_t>(0, 1);
  return session;
}

// Only for records that never expire: the purge thread, which runs once as
// the store starts, may rightly take any other record out again.
void CheckAdded(TKivoxServerRestrictions& store, const TClientInfo& record) {
  if (record.Expiry != NeverExpires) return;
  const auto stored = store.ReadStoredRecords();
  if (stored.empty() || stored.back().ClientID != record.ClientID) std::abort();
}

void RunOperation(TKivoxServerRestrictions& store, TIdTCPServer& server, FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {
      const TClientInfo record = RecordFrom(input);
      if (store.AddRestriction(record)) CheckAdded(store, record);
      break;
    }
    case 1: store.RemoveRestriction(RecordFrom(input)); break;
    case 2: store.PurgeExpired(); break;
    case 3: store.CheckClient(*SessionFrom(server, input)); break;
    case 4: store.LoadImage(); break;
    default: store.ReadStoredRecords(); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzDir dir;
  static TIdTCPServer server;
  static const TKivoxTiming timing = [] {
    TKivoxTiming slow;
    slow.PurgeSliceMs = 60000;  // the purge runs at start, then the input drives it
    return slow;
  }();
  FuzzedDataProvider input(data, size);
  {
    const std::string file = input.ConsumeRandomLengthString(4 + 3 * 191);
    std::ofstream(StoreFile, std::ios::binary | std::ios::trunc) << file;
  }
  try {
    TKivoxServerRestrictions store(StoreFile, timing);
    for (int step = 0; step < 8 && input.remaining_bytes() > 0; ++step) {
      try {
        RunOperation(store, server, input);
      } catch (const std::exception&) {
        // An inconsistent file is refused; the store stays usable.
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
