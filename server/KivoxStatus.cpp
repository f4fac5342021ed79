#include "server/KivoxStatus.h"

#include "server/CallsignList.h"
#include "server/KivoxAdmins.h"
#include "server/KivoxClasses.h"
#include "server/KivoxRoomList.h"

// The header fields are set once by SetParams on the main thread before any
// plane thread is handed the server, so they are read here without a lock.
TKivoxServerStatus TKivox::Status() {
  TKivoxServerStatus status;
  status.Domain = ServerDomain;
  status.Comment = ServerComment;
  status.Email = ServerEmail;
  status.Port = Port;
  status.MaxUsers = MaxUsers;
  status.UsersNow = CallsignList->Count();
  status.Administrators = AdminList->AdminCount();
  status.Connections = Server.PeerCount();
  if (RoomList) {
    status.DirectoryRegistered = RoomList->QueueEnabled();
    status.Rooms = RoomList->Snapshot();
  }
  return status;
}
