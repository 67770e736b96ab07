// User settings on Windows: string values in the current user's registry hive.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "platform/Platform.h"
#include "platform/win32/Win32Internal.h"

namespace firmcaster {

namespace platform {

bool ReadUserSetting(const std::string& key, const std::string& valueName, std::string* value) {
  value->clear();
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
    return false;
  }
  // Room for the longest value and its terminating zero; a longer value does not fit.
  char buffer[kMaxUserSettingLength + 1] = {};
  DWORD type = 0;
  DWORD size = sizeof(buffer);
  LONG result = RegQueryValueExA(handle, valueName.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  if (result != ERROR_SUCCESS || type != REG_SZ) return false;
  // The stored size may or may not count the terminating zero.
  size_t length = size;
  while (length > 0 && buffer[length - 1] == '\0') --length;
  if (length > kMaxUserSettingLength) return false;
  *value = std::string(buffer, length);
  return true;
}

bool WriteUserSetting(const std::string& key, const std::string& valueName,
                      const std::string& value) {
  HKEY handle = nullptr;
  LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &handle, nullptr);
  if (result != ERROR_SUCCESS) {
    win32::SetSystemErrorText(static_cast<unsigned long>(result));
    return false;
  }
  // Stored with its terminating zero.
  result = RegSetValueExA(handle, valueName.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  RegCloseKey(handle);
  if (result != ERROR_SUCCESS) {
    win32::SetSystemErrorText(static_cast<unsigned long>(result));
    return false;
  }
  return true;
}

}  // namespace platform

}  // namespace firmcaster
