#include "console/KivoConsoleFunctions.h"

#include "protocol/KivoxIO.h"

std::string ReadWireString(TIdTCPConnection& connection) {
  uint32_t length = ReadWireByte(connection);
  if (length == 255) {
    uint8_t word[2];
    connection.ReadBytes(word, sizeof word);
    length = static_cast<uint32_t>(word[0] | (word[1] << 8));
    if (length == 65535) length = static_cast<uint32_t>(ReadWireInt32(connection));
  }
  // The server never sends more than a few hundred bytes; a larger length is
  // a broken stream, not a reason to allocate gigabytes.
  if (length > MaxWireStringLength) {
    throw EKivoxDecodeError("String of " + std::to_string(length) + " bytes is too long");
  }
  std::string text(length, '\0');
  if (length > 0) connection.ReadBytes(text.data(), length);
  return text;
}

uint8_t ReadWireByte(TIdTCPConnection& connection) {
  uint8_t value = 0;
  connection.ReadBytes(&value, 1);
  return value;
}

int32_t ReadWireInt32(TIdTCPConnection& connection) {
  uint8_t bytes[4];
  connection.ReadBytes(bytes, sizeof bytes);
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                         (static_cast<uint32_t>(bytes[2]) << 16) |
                         (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int32_t>(value);
}

void AppendByte(std::string& message, uint8_t value) {
  message.push_back(static_cast<char>(value));
}

void AppendInt32(std::string& message, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) AppendByte(message, static_cast<uint8_t>(bits >> shift));
}

void AppendWireString(std::string& message, const std::string& text) {
  message += EncodeString(text);
}

void WriteMessage(TIdTCPConnection& connection, const std::string& message) {
  connection.WriteBytes(message.data(), message.size());
}
