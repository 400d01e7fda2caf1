#include "cli/CLIUsage.hpp"

namespace velantrix {

const std::string_view CLIUsage::shortUsage =
    "usage: velantrix <command> [args]\n"
    "commands: acquire | hold | release | status | install-hooks | uninstall-hooks | "
    "daemon-status | mcp | version";

const std::string_view CLIUsage::helpText =
    "velantrix \u2014 keep your computer awake only while AI agents are working\n"
    "\n"
    "USAGE:\n"
    "  velantrix hold [--reason <text>] [--for <duration>] [--pid <n>] [--tool <name>] "
    "[--display]\n"
    "  velantrix release <hold-id | session-key> | --all\n"
    "  velantrix acquire <session-key> --tool <name> [--reason <text>] [--ttl <seconds>] "
    "[--display]\n"
    "  velantrix status [--json]\n"
    "  velantrix install-hooks [--tool <name>] [--dry-run]\n"
    "  velantrix uninstall-hooks [--tool <name>] [--dry-run]\n"
    "  velantrix daemon-status\n"
    "  velantrix mcp\n"
    "  velantrix version\n"
    "\n"
    "AGENT HOLDS:\n"
    "  `hold` keeps the computer awake past the end of your turn \u2014 for a background job you\n"
    "  kicked off \u2014 and prints a hold id. The hold ends when you `release <id>`, when the\n"
    "  --pid you named exits, or when its time runs out (default 1h, capped in settings).\n"
    "\n"
    "    HOLD=$(velantrix hold --reason \"running migration\" --for 30m)\n"
    "    ./migrate.sh\n"
    "    velantrix release \"$HOLD\"\n"
    "\n"
    "  --display additionally keeps the DISPLAY awake (and wakes it if dark) \u2014 for agents\n"
    "  that read the screen: a sleeping display collapses every app's accessibility tree,\n"
    "  so a system-only hold keeps the machine on while blinding the agent.\n"
    "\n"
    "`acquire`/`release` are the reference-counted hooks wired into agents at setup.\n"
    "`release` accepts a key in any form `status --json` prints: a bare session id, the\n"
    "prefixed `<tool>:<session>`, a `sniffed:` key, or a `hold:` id. Releasing a key that\n"
    "matches nothing warns and exits 1 at a TTY (hooks always exit 0).\n"
    "`mcp` runs a Model Context Protocol server exposing holds as agent-callable tools.";

}  // namespace velantrix
