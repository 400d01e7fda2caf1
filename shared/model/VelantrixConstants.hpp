#pragma once

#include <string>
#include <string_view>

#include "platform/PrivateFolder.hpp"

namespace velantrix {

// Every identifier, file name and per-user location the three programs agree on.
struct VelantrixConstants {
    static constexpr std::string_view appBundleIdentifier = "morvane.velantrix";
    static constexpr std::string_view daemonIdentifier = "morvane.velantrix.daemon";
    static constexpr std::string_view helperIdentifier = "morvane.velantrix.helper";
    static constexpr std::string_view daemonMachServiceName = "morvane.velantrix.daemon";
    static constexpr std::string_view helperMachServiceName = "morvane.velantrix.helper";
    static constexpr std::string_view appSupportFolderName = "Velantrix";
    static constexpr std::string_view cliSocketFileName = "cli.sock";
    static constexpr std::string_view stateFileName = "state.json";
    static constexpr std::string_view configFileName = "config.json";
    static constexpr std::string_view eventLogFileName = "events.log";
    // Held locked (flock) by the running daemon for its whole life: one daemon per user.
    static constexpr std::string_view daemonLockFileName = "daemon.lock";
    static constexpr std::string_view version = "1.11.0";
    static constexpr std::string_view cliExecutableName = "velantrix";
    static constexpr std::string_view systemCLIPath = "/usr/local/bin/velantrix";
    // The systemd user unit that runs the daemon (packaging/systemd).
    static constexpr std::string_view daemonUnitName = "velantrix-daemon.service";
    // The daemon's exit status when another daemon of the user already runs (holds the lock). The
    // unit does not restart the daemon after it (RestartPreventExitStatus=): a restart would find
    // the same for as long as that other daemon runs.
    static constexpr int anotherDaemonRunsExitStatus = 10;

    // ~/.local/bin/velantrix, computed once from the home folder on first use.
    static const std::string& userCLIPath();

    // The per-user support folder ($XDG_DATA_HOME or ~/.local/share, then "Velantrix"). Every
    // read makes sure it exists (a folder of the user's own, as openSupportFolder() makes it); a
    // failure is ignored and the path returned anyway.
    static std::string appSupportDirectory();
    // The support folder, made when missing and checked: held open when it is the user's own,
    // else FolderRefused saying what is wrong with it.
    static PrivateFolder openSupportFolder();
    // A file of the support folder: appSupportDirectory() + "/" + name.
    static std::string supportFile(std::string_view name);
};

}  // namespace velantrix
