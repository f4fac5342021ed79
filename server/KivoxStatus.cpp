/*
 * Copies what the status page shows into one record: the server's texts, port and user limit,
 * counts of call signs, administrators and connections, the room snapshot, and the link's state.
 */
#include "server/KivoxStatus.h"

#include "server/CallsignList.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxClasses.h"
#include "server/KivoxRoomList.h"

// The texts may change under a reload; they are copied under SettingsLock.
TKivoxServerStatus TKivox::Status() {
  TKivoxServerStatus status;
  {
    std::lock_guard guard(SettingsLock);
    status.Domain = ServerDomain;
    status.Comment = ServerComment;
    status.Email = ServerEmail;
  }
  status.Port = Port;
  status.MaxUsers = MaxUsers;
  status.UsersNow = CallsignList->Count();
  status.Administrators = AdminList->AdminCount();
  status.Connections = Server.PeerCount();
  // Without a room list the status keeps no rooms and reports the directory as unregistered, the
  // record's defaults.
  if (RoomList) {
    status.DirectoryRegistered = RoomList->QueueEnabled();
    status.Rooms = RoomList->Snapshot();
  }
  if (LinkStatus) status.Link = LinkStatus();
  return status;
}
