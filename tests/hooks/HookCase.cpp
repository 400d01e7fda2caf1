/*
 * Implements the shared harness for hook installer tests. installOf and uninstallOf wrap a
 * HookInstaller call as an Operation that builds a new installer from a HookContext on each call.
 * runHookCase seeds a TempHome from a row, runs the operation as a dry run and then for real, and
 * checks summaries, diffs and the resulting files through expectFiles. withHome fills in the
 * {home} mark so expected texts can name the temporary path. runWrapper sets up stub velantrix and
 * agent programs, runs a wrapper script under a chosen shell, and returns what they recorded.
 */
#include "tests/hooks/HookCase.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/model/Json.hpp"

namespace velantrix::testing {

Operation installOf(AgentKind agent) {
    // The installer is built inside the lambda from the context, so the dry run and the real run
    // each get their own instance.
    return [agent](const HookContext& context, bool dryRun) {
        return HookInstaller(context.cliPath, context.homeRoot, context.host)
            .install(agent, dryRun);
    };
}

Operation uninstallOf(AgentKind agent) {
    return [agent](const HookContext& context, bool dryRun) {
        return HookInstaller(context.cliPath, context.homeRoot, context.host)
            .uninstall(agent, dryRun);
    };
}

Files filesOf(const TempHome::Snapshot& snapshot) {
    Files files;
    // Snapshot entries whose content reads <dir> are folders and are dropped, so expected maps
    // never list folders.
    for (const auto& [path, content] : snapshot)
        if (content != "<dir>")
            files[path] = content;
    return files;
}

void expectFiles(const TempHome& home, const Files& expected) {
    const Files actual = filesOf(home.snapshot());
    for (const auto& [path, content] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            ADD_FAILURE() << "missing file " << path;
            continue;
        }
        // Contents are compared by meaning only when both texts parse as JSON, so key order and
        // layout do not matter; otherwise the bytes must match exactly.
        const auto want = json::tryParse(content);
        const auto have = json::tryParse(found->second);
        if (want && have)
            EXPECT_EQ(*have, *want) << path;
        else
            EXPECT_EQ(found->second, content) << path;
    }
    // A second pass flags files that exist but are not expected, so after must list every file in
    // the home.
    for (const auto& [path, content] : actual)
        if (!expected.contains(path))
            ADD_FAILURE() << "unexpected file " << path << ":\n" << content;
}

std::string withHome(std::string text, const std::string& home) {
    const std::string mark = "{home}";
    // The search resumes after the inserted home path, so a home path that itself contains {home}
    // is not replaced again.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + home.size()))
        text.replace(at, mark.size(), home);
    return text;
}

namespace {

Files filesWithHome(const Files& files, const std::string& home) {
    Files out;
    for (const auto& [path, content] : files)
        out[path] = withHome(content, home);
    return out;
}

}  // namespace

void runHookCase(const HookCase& row) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.reset(filesWithHome(row.before, home.home()));
    const auto context = home.context(row.cliPath);
    // The snapshot is taken after reset, so only writes by the operation can fail the dry-run
    // check.
    const auto before = home.snapshot();

    const HookInstallResult dry = row.operation(context, true);
    EXPECT_EQ(home.snapshot(), before) << "the dry run changed files";

    const HookInstallResult real = row.operation(context, false);
    // The dry run must report the same summary and diff as the real run, so a dry run predicts
    // exactly what the real one will do.
    EXPECT_EQ(dry.summary, real.summary);
    EXPECT_EQ(dry.diff, real.diff);
    EXPECT_EQ(real.summary, row.summary);
    // Without an exact diff, the row still requires that some change was reported.
    if (row.diff)
        EXPECT_EQ(real.diff, withHome(*row.diff, home.home()));
    else
        EXPECT_NE(real.diff, "(unchanged)");
    expectFiles(home, filesWithHome(row.after, home.home()));
}

WrapperRun runWrapper(const TempHome& home, const std::string& shell, const std::string& script,
                      const std::string& cliPath, const std::string& agent,
                      const std::string& quotedArguments) {
    namespace fs = std::filesystem;
    const std::string log = home.root() + "/velantrix.log";
    fs::create_directories(fs::path(cliPath).parent_path());
    // The stub appends one line per call: each argument in square brackets, then input= and
    // everything it read from standard input.
    std::ofstream(cliPath) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '"
                           << log << "'\nprintf ' input=%s\\n' \"$(cat)\" >> '" << log << "'\n";
    fs::permissions(cliPath, fs::perms::owner_all);
    const std::string agentPath = home.root() + "/path-bin/" + agent;
    // The stub agent prints its arguments and input, then exits with 3, a distinct status that the
    // status= line in the output can be checked against.
    std::ofstream(agentPath) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                                "printf 'input=%s\\n' \"$(cat)\"\nexit 3\n";
    fs::permissions(agentPath, fs::perms::owner_all);

    const std::string out = home.root() + "/out.txt";
    // path-bin goes first on PATH so the stub agent is found before any real one; the wrapper's
    // exit status is appended after its output.
    const std::string command = "cd '" + home.root() + "' && printf 'piped line' | PATH='" +
                                home.root() + "/path-bin':\"$PATH\" " + shell + " '" + script +
                                "' " + quotedArguments + " > '" + out +
                                "'; echo \"status=$?\" >> '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);

    WrapperRun run{readFile(out).value_or(""), readFile(log).value_or("")};
    const std::string first = "[acquire][";
    // The argument after the first acquire is taken as the process id. With calls starting
    // [acquire][4211][--tool], pid is [4211] and every [4211] becomes [$$]; the search resumes 4
    // characters on, just past the replacement. The size check rules out an empty [].
    if (const auto start = run.calls.find(first); start != std::string::npos) {
        const auto begin = start + first.size();
        const std::string pid =
            "[" + run.calls.substr(begin, run.calls.find(']', begin) - begin) + "]";
        EXPECT_GT(pid.size(), 2u);
        for (auto at = run.calls.find(pid); at != std::string::npos;
             at = run.calls.find(pid, at + 4))
            run.calls.replace(at, pid.size(), "[$$]");
    }
    return run;
}

}  // namespace velantrix::testing
