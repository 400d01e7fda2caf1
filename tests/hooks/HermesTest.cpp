/*
 * Tests the Hermes integration through HookInstaller. Tables of before and after homes, run
 * through runHookCase, cover installing and removing a fenced, managed block under hooks: in
 * .hermes/config.yaml, along with matching entries in shell-hooks-allowlist.json. The helpers
 * block, approval and approvals build the exact text the installer is expected to write for a
 * given tool path, so rows can compare both files exactly. Further tests call stripManagedBlock
 * directly and check tool paths that hold quotes, shell syntax or line breaks. They also check
 * installState, and that install refuses a configuration that is not text or not a regular file.
 */
#include "shared/hooks/HermesIntegration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "shared/hooks/HookFiles.hpp"
#include "shared/hooks/HookInstaller.hpp"
#include "shared/model/Json.hpp"
#include "tests/hooks/HookCase.hpp"

namespace velantrix {
namespace {

using json::Json;
using testing::HookCase;
using testing::installOf;
using testing::runHookCase;
using testing::TempHome;
using testing::uninstallOf;

const std::string config = ".hermes/config.yaml";
const std::string allowlist = ".hermes/shell-hooks-allowlist.json";
// The summary install reports whenever it writes the block; rows expect it each time the
// configuration changes.
const std::string wired = "wired Hermes on_session_start/on_session_end shell hooks";
// Diff lines name paths under {home}, which runHookCase replaces with the temporary home's path.
const std::string approveLine =
    "~ {home}/.hermes/shell-hooks-allowlist.json: approve acquire/release";
const std::string revokeLine =
    "~ {home}/.hermes/shell-hooks-allowlist.json: revoke velantrix approvals";

// Builds the managed block for tool path cli: a hooks: key, the two fence comments, and three
// events. on_session_start and pre_gateway_dispatch acquire and on_session_end releases, each
// command holding cli in single quotes inside a YAML double-quoted scalar. There is no final line
// feed, so rows add one where a file ends after the block.
std::string block(const std::string& cli = "/usr/local/bin/velantrix") {
    return "hooks:\n"
           "  # >>> velantrix (managed)\n"
           "  on_session_start:\n"
           "    - command: \"'" +
           cli +
           "' acquire --tool hermes\"\n"
           "  pre_gateway_dispatch:\n"
           "    - command: \"'" +
           cli +
           "' acquire --tool hermes\"\n"
           "  on_session_end:\n"
           "    - command: \"'" +
           cli +
           "' release --tool hermes\"\n"
           "  # <<< velantrix";
}

// Builds one allowlist entry: the event and the command as Hermes reads it from the block, with
// the YAML double quotes gone, e.g. '/usr/local/bin/velantrix' acquire --tool hermes.
Json approval(const std::string& event, const std::string& verb,
              const std::string& cli = "/usr/local/bin/velantrix") {
    return Json{{"event", event}, {"command", "'" + cli + "' " + verb + " --tool hermes"}};
}

// Entries in extra come first and keep their order, followed by the block's three approvals in its
// event order; the result is the pretty-printed object holding them under approvals.
std::string approvals(const std::vector<Json>& extra = {},
                      const std::string& cli = "/usr/local/bin/velantrix") {
    Json list = Json(extra);
    list.push_back(approval("on_session_start", "acquire", cli));
    list.push_back(approval("pre_gateway_dispatch", "acquire", cli));
    list.push_back(approval("on_session_end", "release", cli));
    return json::dumpPretty(Json{{"approvals", list}});
}

// An approval of another program, which install and uninstall must both keep.
const Json otherTool{{"event", "on_session_start"}, {"command", "/opt/bin/notify --session"}};

TEST(Hermes, InstallTable) {
    // A hooks: section with a user's own entry and no fence, which install refuses to merge into.
    const std::string userHooks =
        "model: x\nhooks:\n  on_session_start:\n    - command: \"say hi\"\n";
    // A block with its fence intact but its pre_gateway_dispatch entry gone, so its content no
    // longer matches what install writes.
    std::string damaged = block();
    // Both find calls run before erase does, so both see the original text; the length removed is
    // the distance from the pre_gateway_dispatch key to the on_session_end key.
    damaged.erase(damaged.find("  pre_gateway_dispatch:"),
                  damaged.find("  on_session_end:") - damaged.find("  pre_gateway_dispatch:"));
    // The diff shows what is written: the block put into config.yaml, the whole allowlist.
    const std::string setBlock =
        "~ {home}/.hermes/config.yaml: set hooks.on_session_start/on_session_end\n" + block() +
        "\n";
    // Every install diff ends with the approval line and then the whole allowlist as written.
    const auto approved = [](const std::string& allowlistText) {
        return approveLine + "\n" + allowlistText;
    };
    // An empty hooks: {} mapping is replaced in place, keeping the keys around it. A user's own
    // section gives an empty diff, and since after lists only config.yaml, no allowlist may
    // appear. When the block is already installed, the allowlist is still rewritten and shown in
    // the diff. Approvals for an older tool path are swapped for current ones, and entries that
    // are not objects, like "note" and 7, keep their places.
    const HookCase rows[] = {
        {"no configuration: block appended to a new file",
         installOf(AgentKind::hermes),
         {{".hermes/", ""}},
         wired,
         "+ {home}/.hermes/config.yaml: hooks block\n" + block() + "\n" + approved(approvals()),
         {{config, block() + "\n"}, {allowlist, approvals()}}},
        {"empty hooks mapping is replaced by the block",
         installOf(AgentKind::hermes),
         {{config, "model: x\nhooks: {}\nterminal: y\n"}},
         wired,
         setBlock + approved(approvals()),
         {{config, "model: x\n" + block() + "\nterminal: y\n"}, {allowlist, approvals()}}},
        {"a user's hooks section is refused and nothing changes",
         installOf(AgentKind::hermes),
         {{config, userHooks}},
         "Hermes config already has a hooks: section \u2014 add on_session_start/on_session_end "
         "manually (see docs)",
         "",
         {{config, userHooks}}},
        {"installed: configuration kept, approvals rewritten",
         installOf(AgentKind::hermes),
         {{config, "model: x\n\n" + block() + "\n"}, {allowlist, approvals({otherTool})}},
         "already installed",
         approved(approvals({otherTool})),
         {{config, "model: x\n\n" + block() + "\n"}, {allowlist, approvals({otherTool})}}},
        {"tool moved: old block and stale approvals replaced, other tools kept",
         installOf(AgentKind::hermes),
         {{config, "model: x\n\n" + block("/opt/old/velantrix") + "\n"},
          {allowlist, approvals({otherTool}, "/opt/old/velantrix")}},
         wired,
         setBlock + approved(approvals({otherTool})),
         {{config, "model: x\n\n" + block() + "\n"}, {allowlist, approvals({otherTool})}}},
        {"approvals that are not objects stay, in order",
         installOf(AgentKind::hermes),
         {{config, block() + "\n"}, {allowlist, approvals({otherTool, "note", 7})}},
         "already installed",
         approved(approvals({otherTool, "note", 7})),
         {{config, block() + "\n"}, {allowlist, approvals({otherTool, "note", 7})}}},
        {"a damaged block is repaired",
         installOf(AgentKind::hermes),
         {{config, damaged + "\n"}, {allowlist, approvals()}},
         wired,
         setBlock + approved(approvals()),
         {{config, block() + "\n"}, {allowlist, approvals()}}},
    };
    // runHookCase gives each row its own temporary home and runs it as a dry run, then for real.
    for (const auto& row : rows)
        runHookCase(row);
}

TEST(Hermes, UninstallTable) {
    const std::string userAfterBlock = "  on_tool_call:\n    - command: \"say hi\"\n";
    // Removing the block leaves hooks: {} when nothing else is under the key, but a user's child
    // after a blank line keeps the bare hooks: key. Only this tool's three approvals leave the
    // allowlist, and approvals left behind without a block are still revoked. An allowlist with no
    // approvals key, or a home with no files, reports nothing to remove with an (unchanged) diff.
    const HookCase rows[] = {
        {"the emptied section stays valid",
         uninstallOf(AgentKind::hermes),
         {{config, "model: x\n\n" + block() + "\n"}, {allowlist, approvals({otherTool})}},
         "removed Hermes hooks",
         "~ {home}/.hermes/config.yaml: removed velantrix hooks\n" + revokeLine,
         {{config, "model: x\n\nhooks: {}\n"},
          {allowlist, json::dumpPretty(Json{{"approvals", {otherTool}}})}}},
        {"approvals that are not objects stay, in order",
         uninstallOf(AgentKind::hermes),
         {{config, block() + "\n"}, {allowlist, approvals({"note", otherTool, 7})}},
         "removed Hermes hooks",
         "~ {home}/.hermes/config.yaml: removed velantrix hooks\n" + revokeLine,
         {{config, "hooks: {}\n"},
          {allowlist, json::dumpPretty(Json{{"approvals", {"note", otherTool, 7}}})}}},
        {"a child after a blank line keeps the section open",
         uninstallOf(AgentKind::hermes),
         {{config, block() + "\n\n" + userAfterBlock}},
         "removed Hermes hooks",
         "~ {home}/.hermes/config.yaml: removed velantrix hooks",
         {{config, "hooks:\n\n" + userAfterBlock}}},
        {"approvals left behind without the block are revoked",
         uninstallOf(AgentKind::hermes),
         {{config, "model: x\n"}, {allowlist, approvals({otherTool})}},
         "revoked Hermes's approvals of velantrix hooks",
         revokeLine,
         {{config, "model: x\n"}, {allowlist, json::dumpPretty(Json{{"approvals", {otherTool}}})}}},
        {"an allowlist without approvals of ours is left as it is",
         uninstallOf(AgentKind::hermes),
         {{config, "model: x\n"}, {allowlist, R"({"other": 1})"}},
         "nothing to remove",
         "(unchanged)",
         {{config, "model: x\n"}, {allowlist, R"({"other": 1})"}}},
        {"never set up",
         uninstallOf(AgentKind::hermes),
         {},
         "nothing to remove",
         "(unchanged)",
         {}},
    };
    // The revoke line appears in a diff only for rows whose home has an allowlist.
    for (const auto& row : rows)
        runHookCase(row);
}

TEST(Hermes, StripsOnlyTheManagedRegion) {
    // A foreign line inside the fence ends the managed region and stays.
    const std::string text =
        "hooks:\n  # >>> velantrix (managed)\n  on_session_start:\n"
        "    - command: \"'/v/velantrix' acquire --tool hermes\"\n"
        "  on_tool_call:\n    - command: \"say hi\"\n";
    // With no closing fence, only the opening comment and the on_session_start entry under it go;
    // hooks: keeps its value because a child remains.
    EXPECT_EQ(HermesIntegration::stripManagedBlock(text),
              "hooks:\n  on_tool_call:\n    - command: \"say hi\"\n");
    // A comment under hooks: is no child.
    EXPECT_EQ(HermesIntegration::stripManagedBlock(block() + "\n  # mine\nother: 1"),
              "hooks: {}\n  # mine\nother: 1");
}

// A single quote cannot sit inside the single-quoted form, so the tool path is double-quoted for
// the shell instead.
TEST(Hermes, ToolPathWithASingleQuoteIsDoubleQuotedAndApprovedAsHermesReadsIt) {
    TempHome home;
    home.makeFolder(".hermes");
    const std::string cli = "/Users/o'neil/velantrix";
    HookInstaller installer(cli, home.home(), home.host());
    // The second argument is the dry-run flag; false writes the files.
    installer.install(AgentKind::hermes, false);
    const auto yaml = home.read(config).value();
    // In the YAML scalar, the shell's double quotes are escaped with backslashes.
    EXPECT_NE(yaml.find("    - command: \"\\\"/Users/o'neil/velantrix\\\" acquire --tool hermes\""),
              std::string::npos)
        << yaml;
    const auto list = json::parse(home.read(allowlist).value());
    // The allowlist holds the same double quotes plain, as a YAML reader yields them, so the
    // approval matches the command Hermes runs.
    EXPECT_EQ(list["approvals"][0]["command"], "\"/Users/o'neil/velantrix\" acquire --tool hermes");
    // installState and a repeat install both treat this double-quoted form as installed, so the
    // state check matches commands written this way.
    EXPECT_EQ(installer.installState(AgentKind::hermes), HookInstallState::installed);
    EXPECT_EQ(installer.install(AgentKind::hermes, false).summary, "already installed");
}

// The value of a YAML double-quoted scalar as YAML reads it, for the escapes YAML defines that
// the managed block may hold.
std::string yamlUnquoted(std::string_view quoted) {
    std::string value;
    const auto appendCodePoint = [&](unsigned long code) {
        if (code < 0x80) {
            value += static_cast<char>(code);
        } else if (code < 0x800) {
            value += static_cast<char>(0xc0 | (code >> 6));
            value += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            value += static_cast<char>(0xe0 | (code >> 12));
            value += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            value += static_cast<char>(0x80 | (code & 0x3f));
        }
    };
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\') {
            value += quoted[i];
            continue;
        }
        // Moves i onto the escape letter; after a hex escape, i is moved past its digits and the
        // loop's ++i steps to the next character.
        const char kind = quoted[++i];
        if (kind == 'x' || kind == 'u') {
            const std::size_t digits = kind == 'x' ? 2 : 4;
            appendCodePoint(std::stoul(std::string(quoted.substr(i + 1, digits)), nullptr, 16));
            i += digits;
        } else if (kind == '\\' || kind == '"') {
            value += kind;
        } else {
            ADD_FAILURE() << "unexpected escape \\" << kind << " in " << quoted;
        }
    }
    return value;
}

// The tool installed under paths that hold what a shell acts on inside double quotes and what
// YAML takes as a line break: the command Hermes reads from the configuration is the one
// approved, a shell runs only the tool, and uninstall leaves no trace of the block.
TEST(Hermes, HostileToolPathsRunOnlyTheToolAndLeaveNoTrace) {
    // Each path mixes a single quote, command substitution, backticks, double quotes, backslashes,
    // a raw line feed, CR, a tab and the code points U+2028, U+2029 and U+0085. This tests the
    // quoting in both the YAML and the shell.
    const std::string rows[] = {
        "/it's $(touch PWNED) `touch PWNED2` \"q\" \\$HOME/velantrix",
        "/line\nhooks: $(touch PWNED)/velantrix",
        "/it's\r\n\t\u2028\u2029\u0085 `touch PWNED2`/velantrix",
    };
    for (const std::string& folder : rows) {
        SCOPED_TRACE(folder);
        TempHome home;
        home.makeFolder(".hermes");
        // The tool lies under the temporary root, so the row's folders are created and a stub
        // script is placed at the path.
        const std::string cli = home.root() + folder;
        std::filesystem::create_directories(std::filesystem::path(cli).parent_path());
        // The stub writes each argument in square brackets to ran in the temporary root, e.g.
        // [acquire][--tool][hermes], so the test can see how the shell split the command.
        std::ofstream(cli) << "#!/bin/sh\nprintf '[%s]' \"$@\" > '" << home.root() << "/ran'\n";
        std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
        HookInstaller installer(cli, home.home(), home.host());
        // A first install wires the block, and a second one finds nothing to change, even with
        // these paths.
        EXPECT_EQ(installer.install(AgentKind::hermes, false).summary, wired);
        EXPECT_EQ(installer.installState(AgentKind::hermes), HookInstallState::installed);
        EXPECT_EQ(installer.install(AgentKind::hermes, false).summary, "already installed");

        const auto list = json::parse(home.read(allowlist).value());
        const auto yaml = home.read(config).value();
        std::vector<std::string> commands;
        // Only the block's three command lines start with this 16-character prefix and end with a
        // quote; both are cut off before the YAML escapes are undone.
        for (const auto& line : hookfiles::splitLines(yaml))
            if (line.starts_with("    - command: \"") && line.ends_with("\""))
                commands.push_back(
                    yamlUnquoted(std::string_view(line).substr(16, line.size() - 17)));
        ASSERT_EQ(commands.size(), 3u) << yaml;
        // The nth command in the YAML must equal the nth approval, so the allowlist approves
        // exactly the strings Hermes will run, in block order.
        for (std::size_t i = 0; i < commands.size(); ++i)
            EXPECT_EQ(commands[i], list["approvals"][i]["command"]) << yaml;

        // The first command, an acquire, runs from a script file through sh with the temporary
        // root as working directory, so a touch that ran would leave PWNED or PWNED2 there.
        const std::string script = home.write("hook.sh", commands[0]);
        const std::string run = "cd '" + home.root() + "' && sh '" + script + "'";
        ASSERT_EQ(std::system(run.c_str()), 0);
        // Exactly three arguments reached the stub, so no part of the path became an extra word or
        // a separate command.
        EXPECT_EQ(testing::readFile(home.root() + "/ran"), "[acquire][--tool][hermes]");
        EXPECT_FALSE(std::filesystem::exists(home.root() + "/PWNED"));
        EXPECT_FALSE(std::filesystem::exists(home.root() + "/PWNED2"));

        installer.uninstall(AgentKind::hermes, false);
        // Uninstall must leave only an empty hooks mapping and an empty approvals list, with no
        // trace of the path.
        EXPECT_EQ(home.read(config), "hooks: {}\n");
        EXPECT_EQ(json::parse(home.read(allowlist).value()), (Json{{"approvals", Json::array()}}));
    }
}

TEST(Hermes, StateTable) {
    const std::string commented = "# '/usr/local/bin/velantrix' acquire --tool hermes\n";
    struct Row {
        const char* name;
        std::optional<std::string> yaml;
        std::optional<std::string> list;
        HookInstallState state;
    };
    // A block with all three approvals is installed. A block whose approvals are incomplete,
    // missing or for another tool path is modifiedExternally, and so is one whose allowlist is
    // "[]", which is valid JSON but not an object. The tool's command inside a YAML comment is no
    // block, so that state is notInstalled.
    const Row rows[] = {
        {"nothing", std::nullopt, std::nullopt, HookInstallState::notInstalled},
        {"installed", block() + "\n", approvals(), HookInstallState::installed},
        {"approval missing", block() + "\n",
         json::dumpPretty(Json{{"approvals", {approval("on_session_start", "acquire")}}}),
         HookInstallState::modifiedExternally},
        {"no allowlist", block() + "\n", std::nullopt, HookInstallState::modifiedExternally},
        {"older tool path", block("/opt/old/velantrix") + "\n", approvals(),
         HookInstallState::modifiedExternally},
        {"commented copy only", commented, approvals(), HookInstallState::notInstalled},
        {"unreadable allowlist", block() + "\n", "[]", HookInstallState::modifiedExternally},
    };
    // Each row gets a fresh home, and a field left empty means that file is never written.
    for (const auto& row : rows) {
        TempHome home;
        if (row.yaml)
            home.write(config, *row.yaml);
        if (row.list)
            home.write(allowlist, *row.list);
        // The tool path given equals the default of block() and approvals(), so rows built with
        // another path differ on purpose.
        HookInstaller installer("/usr/local/bin/velantrix", home.home(), home.host());
        EXPECT_EQ(installer.installState(AgentKind::hermes), row.state) << row.name;
    }
}

TEST(Hermes, RefusesToReplaceAConfigurationThatIsNotText) {
    TempHome home;
    // Ten bytes, two of which are not valid UTF-8.
    const std::string binary("model: \xff\xfe\n", 10);
    home.write(config, binary);
    HookInstaller installer("/usr/local/bin/velantrix", home.home(), home.host());
    // The refused install leaves the configuration byte for byte as it was and creates no
    // allowlist, so it writes neither file.
    EXPECT_THROW(installer.install(AgentKind::hermes, false), std::runtime_error);
    EXPECT_EQ(home.read(config), binary);
    EXPECT_FALSE(home.read(allowlist).has_value());
    // Since nothing was written, the state is still notInstalled.
    EXPECT_EQ(installer.installState(AgentKind::hermes), HookInstallState::notInstalled);

    // A pipe in its place is neither waited on nor called text that is not UTF-8.
    TempHome piped;
    piped.makeFolder(".hermes");
    // mkfifo puts a named pipe at the configuration path; install must throw the regular-file
    // error naming that path.
    ASSERT_EQ(mkfifo(piped.path(config).c_str(), 0644), 0);
    HookInstaller onPipe("/usr/local/bin/velantrix", piped.home(), piped.host());
    try {
        onPipe.install(AgentKind::hermes, false);
        ADD_FAILURE() << "install went ahead";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  piped.path(config) +
                      " exists but isn't a regular file (a pipe, a device or a socket) \u2014 "
                      "remove it, then retry.");
    }
    // The snapshot still shows a pipe there, so install neither replaced nor removed it.
    EXPECT_EQ(piped.snapshot().at(config), "<pipe>");

    // Nor is a tool path that is not text written into it.
    TempHome other;
    other.makeFolder(".hermes");
    // A tool path containing a byte that is not UTF-8.
    HookInstaller notText("/opt/v\xff/velantrix", other.home(), other.host());
    const auto before = other.snapshot();
    // Both the dry run and the real run must throw HookSkipReason, and the snapshot taken before
    // must match afterwards.
    for (bool dryRun : {true, false})
        EXPECT_THROW(notText.install(AgentKind::hermes, dryRun), HookSkipReason);
    EXPECT_EQ(other.snapshot(), before);
}

}  // namespace
}  // namespace velantrix
