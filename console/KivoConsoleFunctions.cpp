/*
 * Routes the console's wire reads and message building through the shared protocol readers and
 * encoders, so the bytes it sends and accepts match what the server's own code parses.
 */
#include "console/KivoConsoleFunctions.h"

#include "protocol/KivoxIO.h"

// The same reads and the same length cap as the server's own.
std::string ReadWireString(TIdTCPConnection& connection) { return ReadString(connection); }

uint8_t ReadWireByte(TIdTCPConnection& connection) { return ReadByte(connection); }

int32_t ReadWireInt32(TIdTCPConnection& connection) { return ReadInt32(connection); }

// The cast keeps the byte's bit pattern, so values from 128 to 255 are stored as negative chars
// and still reach the socket unchanged.
void AppendByte(std::string& message, uint8_t value) {
  message.push_back(static_cast<char>(value));
}

void AppendInt32(std::string& message, int32_t value) { message += EncodeInt32(value); }

void AppendWireString(std::string& message, const std::string& text) {
  message += EncodeString(text);
}

void WriteMessage(TIdTCPConnection& connection, const std::string& message) {
  connection.WriteBytes(message.data(), message.size());
}
