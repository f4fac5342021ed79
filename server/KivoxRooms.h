#pragma once
// Rooms and users: the room, the room list with its directory event queue,
// and the call-sign list.
#include "server/CallsignList.h"
#include "server/KivoxMessageQueue.h"
#include "server/KivoxRoom.h"
#include "server/KivoxRoomList.h"
