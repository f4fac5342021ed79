#pragma once
#include <cstdint>
#include <string>

#include "net/IdTCPConnection.h"

// The console's side of the wire encoding: strings read from the server's
// connection, and messages assembled whole in a byte string so that each is
// handed to the socket in one write.

// Reader thread of the connection. A length-prefixed string; a length over
// MaxWireStringLength raises EKivoxDecodeError, connection errors propagate.
std::string ReadWireString(TIdTCPConnection& connection);
// Reader thread of the connection. One byte; one little-endian int32.
uint8_t ReadWireByte(TIdTCPConnection& connection);
int32_t ReadWireInt32(TIdTCPConnection& connection);

// Any thread (pure). Append the wire form of a byte, an int32, a string.
void AppendByte(std::string& message, uint8_t value);
void AppendInt32(std::string& message, int32_t value);
void AppendWireString(std::string& message, const std::string& text);

// Writer of the connection. Hands the whole message to the socket.
void WriteMessage(TIdTCPConnection& connection, const std::string& message);
