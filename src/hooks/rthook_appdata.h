// Runs first in main, before any other component: fixes the per-user data
// folder, creates it with `logs` and `config`, and sets TRADING_APPDATA and
// TRADING_DB_PATH, from which every component derives its writable paths.
#pragma once

#include <filesystem>

namespace kestrelvane {

// The data folder by the platform rule: %APPDATA%\Kestrelvane on Windows (the
// home folder when APPDATA is unset), elsewhere ~/.Kestrelvane.
std::filesystem::path default_appdata_folder();

// Creates the folders (existing ones are left as they are), sets both variables
// and returns the data folder. Creating a folder that cannot be made is logged
// to standard error; the variables are set regardless.
std::filesystem::path rthook_appdata();

// The database of a data folder (what TRADING_DB_PATH is set to).
std::filesystem::path appdata_database(const std::filesystem::path& folder);

// `relative` under TRADING_APPDATA, else under the program's own folder; an
// empty path gives the folder itself.
std::filesystem::path user_data_path(const std::filesystem::path& relative = {});

// `relative` under the folder that holds the application's shipped files.
std::filesystem::path resource_path(const std::filesystem::path& relative);

// The folder of the running executable.
std::filesystem::path program_folder();

}  // namespace kestrelvane
