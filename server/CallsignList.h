#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/KivoxIO.h"
#include "server/KivoxSession.h"

class TKivoxAdminList;
class TKivoxServerRestrictions;

// The call signs in use, each with the session that registered it, in the
// order added; unique regardless of letter case.
//
// Entries are removed by session, not by text: a session's clean-up removes
// only the entry it registered, so a refused duplicate can never free the
// holder's call sign and no entry outlives its session. A later join with
// another call sign renames the session's entry when the new call sign is
// free, and keeps the old entry otherwise.
//
// Lock order: this list's lock, then a session's lock.
class TCallsignList {
 public:
  enum TAddResult { arAdded, arFull, arTaken };

  // Takes the list lock. Checks the user limit (0: none) and the call sign
  // and adds in one step, so simultaneous joins cannot pass the limit.
  TAddResult AddCallsign(const std::string& callsign, const TKivoxSessionPtr& session,
                         int32_t maxUsers = 0);
  // Takes the list lock. Removes the entry the session registered, if any.
  void RemoveCallsign(const TKivoxSession& session);
  // Takes the list lock. Renames the session's entry if the new call sign is free.
  void RenameCallsign(const TKivoxSession& session, const std::string& callsign);
  // Takes the list lock.
  size_t Count();
  void Clear();
  // Takes the list lock: the session registered under that call sign, if any.
  TKivoxSessionPtr Find(const std::string& callsign);

  // Builds MT_ADMINLIST from every entry (ordered by room name, stable) and
  // stores it as the admin list's cache. Takes the list lock and the session
  // locks, then, after releasing them, the admin list's cache lock. Resets a
  // session's counters once they pass one million.
  void RefreshAdminCache(TKivoxAdminList& admins);

  // Take the list lock, then the target session's lock.
  void ApplyRestriction(const TClientInfo& record);
  void LiftMute(const TClientInfo& record);
  // Writes MT_LISTRESTRICTIONS to the requester: connected unmuted clients in
  // a room first, then the stored records in file order. Takes the list lock
  // and session locks while building; writes after releasing them.
  void SendRestrictionList(TKivoxSession& requester, const TKivoxServerRestrictions& store);
  // The same message, built under those locks and returned, for a caller
  // that writes it after releasing a lock of its own.
  TMemoryStream RestrictionListMessage(const TKivoxServerRestrictions& store);

 private:
  int IndexOfLocked(const std::string& callsign) const;

  struct TEntry {
    std::string Callsign;
    TKivoxSessionPtr Session;
  };
  std::recursive_mutex lock_;  // guards entries_
  std::vector<TEntry> entries_;
};

// The record describing a connected session. Takes the session's lock.
TClientInfo FillClientInfo(TKivoxSession& session);
