/*
 * Holds the fixed texts the command table prints: a short usage line, the full help, and one usage
 * per command. None ends in a line break, because CommandTable::dispatch writes the final '\n'
 * after each. Each is a string_view over a string literal, so it refers to storage that lasts for
 * the whole run.
 */
#include "cli/CLIUsage.hpp"

namespace velantrix {

// Printed to standard output when no command word is given (status 1), and after the error line
// for an unknown command (status 2). Its list also names version, which dispatch handles outside
// the table.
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
    "  --display additionally keeps the DISPLAY on (and wakes it if dark) \u2014 for agents\n"
    "  that read the screen, e.g. screenshots: once the display sleeps the screen may blank\n"
    "  or lock, so a system-only hold keeps the machine on while the agent sees nothing.\n"
    "\n"
    "`acquire`/`release` are the reference-counted hooks wired into agents at setup.\n"
    "`release` accepts a key in any form `status --json` prints: the prefixed\n"
    "`<tool>:<session>`, a `sniffed:` key, or a `hold:` id (a bare session id needs --tool).\n"
    "Releasing a key that matches nothing warns and exits 1 at a TTY (hooks always exit 0).\n"
    "`mcp` runs a Model Context Protocol server exposing holds as agent-callable tools.";

// Shown instead of running AcquireCommand::run when any argument after acquire is -h, --help or
// starts with --help=. The same interception applies to every per-command text below.
const std::string_view CLIUsage::acquire =
    "usage: velantrix acquire [<session-key>] --tool <name> [options]\n"
    "\n"
    "The hook an agent runs when it starts working: keeps the computer awake under the key\n"
    "<tool>:<session-key> until the matching release, until the agent's process exits, or until\n"
    "its time runs out. A session id in the hook payload on standard input wins over\n"
    "<session-key>. Once it has a key it exits 0, whatever the daemon says, so that a hook never\n"
    "fails its agent.\n"
    "\n"
    "options:\n"
    "  --tool <name>      the agent (claude-code, codex, ...); \"unknown\" when absent\n"
    "  --reason <text>    why, shown with the assertion\n"
    "  --ttl <seconds>    end the assertion after this many seconds\n"
    "  --pid <n>          the agent's process, whose exit ends the assertion (found among this\n"
    "                     command's parents when absent)\n"
    "  --display          keep the display awake too\n"
    "  --subagent         a sub-agent's assertion, keyed by the payload's agent_id\n"
    "  --if-background    only for a background shell or Monitor call in the payload, held for\n"
    "                     its time (at most --ttl)\n"
    "  -h, --help         show this help and exit";

// Option descriptions begin in column 21, as in the other per-command texts; continuation lines
// are indented with spaces to that column, so new options keep the columns aligned.
const std::string_view CLIUsage::hold =
    "usage: velantrix hold [options]\n"
    "\n"
    "Keeps the computer awake past the end of an agent's turn, for a background job, and prints\n"
    "the hold's key alone on standard output; `velantrix release <key>` ends it.\n"
    "\n"
    "options:\n"
    "  --reason <text>    why, shown to the user\n"
    "  --for <duration>   how long, as 30m, 2h or 1h30m (default 1h, capped in the settings)\n"
    "  --ttl <seconds>    how long, in seconds, when --for is not given\n"
    "  --pid <n>          end the hold when this process exits\n"
    "  --tool <name>      the agent the hold is for\n"
    "  --display          keep the display awake too\n"
    "  -h, --help         show this help and exit";

// Unlike the other texts it has two synopsis lines, one for releasing a single key and one for
// --all.
const std::string_view CLIUsage::release =
    "usage: velantrix release <key> [--tool <name>]\n"
    "       velantrix release --all\n"
    "\n"
    "Ends one assertion, or every one with --all. <key> is a key as `velantrix status --json`\n"
    "shows it (<tool>:<session>, a sniffed: key or a hold: id), or a session id together with\n"
    "the --tool it was acquired with: without --tool a session id is looked up as\n"
    "unknown:<session>. A session id in the hook payload on standard input wins over <key>.\n"
    "A key that matches nothing is reported, with status 1 unless a hook ran it with --tool.\n"
    "\n"
    "options:\n"
    "  --tool <name>      the agent the session belongs to\n"
    "  --all              release every assertion\n"
    "  --subagent         a sub-agent's assertion, keyed by the payload's agent_id\n"
    "  -h, --help         show this help and exit";

// Its options list only --json and help, so status takes no positional argument in this text.
const std::string_view CLIUsage::status =
    "usage: velantrix status [--json]\n"
    "\n"
    "Shows what keeps the computer awake: whether sleep is blocked, each assertion with its age\n"
    "and reason, the lid and the helper. Exits 1 when the daemon is not running.\n"
    "\n"
    "options:\n"
    "  --json             print the daemon's status snapshot as JSON\n"
    "  -h, --help         show this help and exit";

// The tool names here are plain text, written out again in the uninstall text below, so the two
// lists are edited separately.
const std::string_view CLIUsage::installHooks =
    "usage: velantrix install-hooks [--tool <name>] [--dry-run]\n"
    "\n"
    "Wires every agent found, or the one named, so that it runs `velantrix acquire` when it\n"
    "starts work and `velantrix release` when it stops; prints one line per agent.\n"
    "\n"
    "options:\n"
    "  --tool <name>      only this agent: claude-code, codex, cursor, gemini-cli, aider,\n"
    "                     hermes, opencode, cline or pi\n"
    "  --dry-run          show what would be written, and write nothing\n"
    "  -h, --help         show this help and exit";

// The text states that removal happens whether or not the agent is still installed; the same nine
// tool names as install-hooks are listed.
const std::string_view CLIUsage::uninstallHooks =
    "usage: velantrix uninstall-hooks [--tool <name>] [--dry-run]\n"
    "\n"
    "Removes this system's hooks from every agent, or from the one named, whether or not the\n"
    "agent is still there; prints one line per agent.\n"
    "\n"
    "options:\n"
    "  --tool <name>      only this agent: claude-code, codex, cursor, gemini-cli, aider,\n"
    "                     hermes, opencode, cline or pi\n"
    "  --dry-run          show what would be removed, and change nothing\n"
    "  -h, --help         show this help and exit";

// The shortest per-command text: daemon-status has no options besides help.
const std::string_view CLIUsage::daemonStatus =
    "usage: velantrix daemon-status\n"
    "\n"
    "Says in one line whether the daemon answers, and how to start it when it does not.\n"
    "\n"
    "options:\n"
    "  -h, --help         show this help and exit";

// Names the three MCP tools the server exposes and its --tool default, manual.
const std::string_view CLIUsage::mcp =
    "usage: velantrix mcp [--tool <name>]\n"
    "\n"
    "Runs a Model Context Protocol server on standard input and output, with the tools\n"
    "keep_awake, release_awake and awake_status, until its input ends.\n"
    "\n"
    "options:\n"
    "  --tool <name>      the agent whose holds these are (default: manual)\n"
    "  -h, --help         show this help and exit";

}  // namespace velantrix
