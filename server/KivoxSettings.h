#pragma once
#include <cstdint>
#include <string>

// The settings of "kivoxd.conf", handed from the main routine to the server.
struct TKivoxServerSettings {
  std::string ServerDomain;
  std::string ServerComment;
  std::string ServerEmail;
  int32_t Port = 10024;
  std::string Password = "TuRnStIlE";
  int32_t MaxUsers = 0;
  int32_t VoxHold = 1000;  // ms
};

// Where the directory server is reached (KIVOXD_DIRECTORY).
struct TKivoxDirectoryAddress {
  std::string Host = "localhost";
  int32_t Port = 26000;
};
