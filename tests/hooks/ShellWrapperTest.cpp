/*
 * Tests ShellWrapperHook, which writes a marked alias block into the user's shell start-up files
 * and a wrapper script under ~/.local/bin that runs the tool between velantrix acquire and release
 * calls. Table rows go through runHookCase, which checks the summary, the change report and the
 * resulting files, with {home} standing for the temporary home. A second table checks installState
 * against partial or stale installs. Further tests cover shell quoting of paths, refusal of
 * non-text start-up files, the installer's need for the tool program, and a real bash run of a
 * generated wrapper.
 */
#include "shared/hooks/ShellWrapperHook.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/hooks/HookInstaller.hpp"
#include "tests/hooks/HookCase.hpp"

namespace fs = std::filesystem;

namespace velantrix {
namespace {

using testing::HookCase;
using testing::installOf;
using testing::runHookCase;
using testing::TempHome;
using testing::uninstallOf;

// The expected wrapper text below embeds this same path, so the 'installed' state rows only match
// while the two agree.
const std::string V = "/usr/local/bin/velantrix";
// Marker lines bracket the alias so uninstall and reinstall can find and replace exactly this
// block.
const std::string aliasBlock =
    "# velantrix-aider\nalias aider='{home}/.local/bin/aider-velantrix'\n# end-velantrix-aider";
// $$ is the wrapper shell's pid, used both as the hold key and as --pid. </dev/null keeps
// velantrix from reading the tool's input. status is saved so release still runs and the tool's
// exit code is returned.
const std::string wrapper =
    "#!/usr/bin/env bash\n"
    "/usr/local/bin/velantrix acquire $$ --tool aider --pid $$ </dev/null\n"
    "aider \"$@\"\n"
    "status=$?\n"
    "/usr/local/bin/velantrix release $$ --tool aider </dev/null\n"
    "exit $status";
const std::string wrapperFile = ".local/bin/aider-velantrix";
const std::string installed = "installed aider-velantrix wrapper + alias";

// The wrapper mechanism runs whether or not the program is on PATH; detection is the
// installer's business (tested with the installer).
testing::Operation wrapperInstall(std::optional<std::string> loginShell = std::nullopt) {
    // loginShell is captured by value because the lambda runs after this call returns. Each run
    // builds a fresh hook from the case's context, so cliPath and homeRoot follow that case's
    // temporary environment.
    return [loginShell](const HookContext& c, bool dry) {
        return ShellWrapperHook{"aider", c.cliPath, c.homeRoot, loginShell}.install(dry);
    };
}

TEST(ShellWrapper, InstallTable) {
    // A user's own alias for the same name sits outside the markers; uninstall must leave it.
    const std::string otherAlias = "alias aider='python -m aider'\n";
    // Fields per row: name, operation, starting files, summary, report, files afterwards. Files
    // the hook writes carry ' <mode 755>', while pre-seeded ones have none, so the check also
    // covers the executable bit. In the traced appends, 'export A=1\n' gains a blank line before
    // the block, 'export B=2' gains only the missing newline, and an absent file starts with a
    // blank line.
    const HookCase rows[] = {
        {"no start-up file, login shell zsh: ~/.zshrc is created",
         wrapperInstall("/usr/bin/zsh"),
         {},
         installed,
         "+ {home}/.zshrc: alias block\n" + aliasBlock +
             "\n+ {home}/.local/bin/aider-velantrix (wrapper script)\n" + wrapper + "\n",
         {{".zshrc", "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper + " <mode 755>"}}},
        {"no start-up file, login shell bash: ~/.bashrc is created",
         wrapperInstall("/bin/bash"),
         {},
         installed,
         "+ {home}/.bashrc: alias block\n" + aliasBlock +
             "\n+ {home}/.local/bin/aider-velantrix (wrapper script)\n" + wrapper + "\n",
         {{".bashrc", "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper + " <mode 755>"}}},
        {"both start-up files get the block",
         wrapperInstall(),
         {{".zshrc", "export A=1\n"}, {".bashrc", "export B=2"}},
         installed,
         "+ {home}/.zshrc: alias block\n" + aliasBlock + "\n+ {home}/.bashrc: alias block\n" +
             aliasBlock + "\n+ {home}/.local/bin/aider-velantrix (wrapper script)\n" + wrapper +
             "\n",
         {{".zshrc", "export A=1\n\n" + aliasBlock + "\n"},
          {".bashrc", "export B=2\n" + aliasBlock + "\n"},
          {wrapperFile, wrapper + " <mode 755>"}}},
        {"an old block pointing elsewhere is replaced",
         wrapperInstall(),
         {{".bashrc",
           "x\n# velantrix-aider\nalias aider='/old/home/.local/bin/aider-velantrix'\n"
           "# end-velantrix-aider\n"},
          {wrapperFile, wrapper}},
         installed,
         "+ {home}/.bashrc: alias block\n" + aliasBlock + "\n",
         {{".bashrc", "x\n\n" + aliasBlock + "\n"}, {wrapperFile, wrapper}}},
        {"tool moved: only the wrapper is rewritten",
         wrapperInstall(),
         {{".zshrc", "\n" + aliasBlock + "\n"}, {wrapperFile, "#!/usr/bin/env bash\nold"}},
         installed,
         "+ {home}/.local/bin/aider-velantrix (wrapper script)\n" + wrapper + "\n",
         {{".zshrc", "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper + " <mode 755>"}}},
        {"installed: nothing written",
         wrapperInstall(),
         {{".zshrc", "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper}},
         "already installed",
         "(unchanged)",
         {{".zshrc", "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper}}},
        {"uninstall keeps the user's own alias and the blank line before the block",
         uninstallOf(AgentKind::aider),
         {{".zshrc", otherAlias + "\n" + aliasBlock + "\n"}, {wrapperFile, wrapper}},
         "removed aider wrapper + alias",
         "- {home}/.zshrc: removed alias block\n- {home}/.local/bin/aider-velantrix\n",
         {{".zshrc", otherAlias + "\n"}}},
        {"uninstall with nothing there",
         uninstallOf(AgentKind::aider),
         {{".zshrc", otherAlias}},
         "nothing to remove",
         "(unchanged)",
         {{".zshrc", otherAlias}}},
    };
    // Each row runs in its own temporary home set up by runHookCase.
    for (const auto& row : rows)
        runHookCase(row);
}

// Only the current alias block together with the current wrapper counts as installed. Any single
// part missing or differing yields modifiedExternally, not notInstalled.
TEST(ShellWrapper, StateTable) {
    struct Row {
        const char* name;
        testing::Files files;
        HookInstallState state;
    };
    const Row rows[] = {
        {"nothing", {}, HookInstallState::notInstalled},
        {"installed",
         {{".zshrc", aliasBlock}, {wrapperFile, wrapper}},
         HookInstallState::installed},
        {"wrapper only", {{wrapperFile, wrapper}}, HookInstallState::modifiedExternally},
        {"alias only", {{".zshrc", aliasBlock}}, HookInstallState::modifiedExternally},
        {"older wrapper",
         {{".zshrc", aliasBlock}, {wrapperFile, "old"}},
         HookInstallState::modifiedExternally},
        {"marker without our alias",
         {{".zshrc", "# velantrix-aider\nalias aider='/x/aider-velantrix'"},
          {wrapperFile, wrapper}},
         HookInstallState::modifiedExternally},
    };
    for (const auto& row : rows) {
        TempHome home;
        // withHome fills {home} so the block's alias path matches this home exactly.
        for (const auto& [path, content] : row.files)
            home.write(path, testing::withHome(content, home.home()));
        const ShellWrapperHook hook{"aider", V, home.home()};
        EXPECT_EQ(hook.installState(), row.state) << row.name;
    }
}

// A plain path stays bare. A blank, $ or quote gets double quotes, with $ backslash-escaped; a
// single quote needs no escape inside double quotes.
TEST(ShellWrapper, QuotesTheToolPathForTheShell) {
    const std::pair<std::string, std::string> rows[] = {
        {"/usr/local/bin/velantrix", "/usr/local/bin/velantrix"},
        {"/Users/me/My Tools/velantrix", "\"/Users/me/My Tools/velantrix\""},
        {"/opt/a$b/velantrix", "\"/opt/a\\$b/velantrix\""},
        {"/opt/it's/velantrix", "\"/opt/it's/velantrix\""},
    };
    for (const auto& [path, word] : rows)
        EXPECT_EQ((ShellWrapperHook{"cline", path, "/h"}.commandWord()), word);
    // The alias body is single-quoted, so an embedded ' becomes '\'' (close the quote, add an
    // escaped quote, reopen it).
    EXPECT_EQ((ShellWrapperHook{"cline", "/v", "/Users/o'neil"}.aliasLine()),
              "alias cline='/Users/o'\\''neil/.local/bin/cline-velantrix'");
}

TEST(ShellWrapper, RefusesStartupFilesThatAreNotText) {
    TempHome home;
    const std::string binary("\xff\xfe\x00x", 4);
    home.write(".zshrc", binary);
    // The throw must come before any write: the start-up file stays byte-identical and no wrapper
    // appears.
    EXPECT_THROW((ShellWrapperHook{"aider", V, home.home()}.install(false)), std::runtime_error);
    EXPECT_EQ(home.read(".zshrc"), binary);
    EXPECT_FALSE(home.read(wrapperFile).has_value());
}

// The host has no aider program, so both dry and real runs must throw HookSkipReason with kind
// notInstalled.
TEST(ShellWrapper, InstallerRefusesWithoutTheProgram) {
    TempHome home;
    HookInstaller installer(V, home.home(), home.host());
    for (bool dryRun : {true, false}) {
        try {
            installer.install(AgentKind::aider, dryRun);
            ADD_FAILURE() << "installed without aider";
        } catch (const HookSkipReason& reason) {
            EXPECT_EQ(reason.kind(), HookSkipReason::Kind::notInstalled);
        }
    }
    // An empty snapshot shows that even the non-dry attempt wrote nothing.
    EXPECT_TRUE(home.snapshot().empty());
    // Once the program exists on the host, the same installer succeeds for cline.
    home.addProgram("cline");
    EXPECT_EQ(installer.install(AgentKind::cline, false).summary,
              "installed cline-velantrix wrapper + alias");
}

// Runs a generated wrapper with bash, with stubs for velantrix (at a path with a blank) and aider.
TEST(ShellWrapper, GeneratedWrapperPassesArgumentsInputAndExitStatus) {
    TempHome home;
    // The blank in this path checks that the generated script quotes the CLI path correctly.
    const std::string cli = home.root() + "/my tools/velantrix";
    const ShellWrapperHook hook{"aider", cli, home.home()};
    hook.install(false);
    const auto run =
        testing::runWrapper(home, "bash", hook.wrapperPath(), cli, "aider", "'two words' plain ''");

    EXPECT_EQ(run.output, "<two words>\n<plain>\n<>\ninput=piped line\nstatus=3\n");
    // Neither velantrix run reads the agent's input; the hold is tied to the wrapper's process.
    EXPECT_EQ(run.calls,
              "[acquire][$$][--tool][aider][--pid][$$] input=\n"
              "[release][$$][--tool][aider] input=\n");
}

}  // namespace
}  // namespace velantrix
