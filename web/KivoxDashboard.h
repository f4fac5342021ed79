#pragma once
#include <string_view>
#include <vector>

// One file of the dashboard (web/dashboard), built into the binary.
struct TDashboardAsset {
  const char* Path;         // the URL path it is served at
  const char* ContentType;
  std::string_view Body;
};

// Any thread. Every file of the dashboard, "/" (the page) first.
const std::vector<TDashboardAsset>& DashboardAssets();
