// Built-in values of the video platform core that are kept only because stored
// data needs them. Each can be replaced at run time where noted.
#pragma once

namespace core_settings {

// Opener of the texts the program stores enciphered (decryptHiddenString): the
// built-in key opens the stored working key, which opens the texts. The tool
// that prepares stored texts (EncryptHiddenString) uses the same two values.
constexpr const char* kHiddenStringBuiltInKey = "Kv0dRt7qWm2xLp9s";
constexpr const char* kHiddenStringStoredKeyHex = "478EB42314373B63645374169619BF11";

// Built-in list of cloud DNS domain names (comma-separated, enciphered; opens
// to "localhost"). SetCloudDomainList replaces it.
constexpr const char* kCloudDomainListHex = "723BBEEBDC384554A36879E6D3F5AB3D";

}  // namespace core_settings
