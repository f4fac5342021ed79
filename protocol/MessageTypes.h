#pragma once
#include <cstddef>
#include <cstdint>

// Message type codes. Direction: C client, S server, D directory server.
enum TMessageType : uint8_t {
  MT_NULL = 0,                // C->S, logged
  MT_AUDIO = 1,               // C->S, S->C: 198 bytes of audio
  MT_SILENCE = 2,             // C->S, S->C
  MT_BYE = 3,                 // C->S, logged
  MT_JOINROOM = 4,            // C->S, logged and disconnected
  MT_ROOMLIST = 5,            // C->S, logged
  MT_TALKING = 6,             // C->S, logged
  MT_SENDID = 7,              // C->S, logged
  MT_COURTESY = 8,            // C->S logged; S->C end of a transmission, shutdown
  MT_IDLEID = 9,              // C->S, logged
  MT_VERSION = 10,            // C->S int32 version; S->C int32 201
  MT_TEXT = 11,               // S->C string; C->S logged
  MT_PING = 12,               // S->C, C->S
  MT_ENDTX = 13,              // C->S
  MT_ADMINREQUEST = 14,       // C->S string password
  MT_ADMINLIST = 15,          // S->C admin user list
  MT_LISTRESTRICTIONS = 16,   // S->C restriction list; C->S logged
  MT_GETRESTRICTIONS = 17,    // C->S
  MT_ADDRESTRICTION = 18,     // C->S TClientInfo
  MT_REMOVERESTRICTIONS = 19, // C->S TClientInfo
  MT_ROOMNAMES = 20,          // S->C room names
  MT_LOGIN = 21,              // C->S int32 version, int32 client ID; also S->D login
  MT_MEMBERS = 22,            // S->C room member update
  MT_DIRECTORYEVENTS = 23,    // S->D
  MT_DIRECTORYINFO = 24,      // S->D
  MT_JOIN = 26,               // C->S call sign, room, location, password
};

// The server's protocol version, sent in answer to MT_VERSION and to the
// directory server.
constexpr int32_t KivoxServerVersion = 201;
// Payload bytes of one MT_AUDIO packet.
constexpr size_t AudioPayloadSize = 198;

// Actions of MT_MEMBERS entries; also the event numbers of MT_DIRECTORYEVENTS.
enum TMemberAction : int32_t {
  maPresent = 0,
  maLeft = 1,
  maStartTx = 2,
  maStopTx = 3,
  maClear = 4,
};
