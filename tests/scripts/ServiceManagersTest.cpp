// Which members of the group scripts/install offers the start of the daemon in the sessions they
// have now: the lookup it makes, run as it runs it, with stand-ins for the user and group
// databases (getent) and for systemd (systemctl), and a /proc tree of the service managers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/ProgramRun.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

class ServiceManagers : public ::testing::Test {
  protected:
    void SetUp() override {
        // The group's members: ready and stale are logged in, away is not, gone's manager has
        // ended since systemd named it, and nobody has no account.
        program("getent",
                "case \"$1 $2\" in\n"
                "'group velantrix') echo velantrix:x:4343:ready,stale,away,gone,nobody ;;\n"
                "'passwd ready') echo ready:x:5001:5001::/home/ready:/bin/sh ;;\n"
                "'passwd stale') echo stale:x:5002:5002::/home/stale:/bin/sh ;;\n"
                "'passwd away') echo away:x:5003:5003::/home/away:/bin/sh ;;\n"
                "'passwd gone') echo gone:x:5004:5004::/home/gone:/bin/sh ;;\n"
                "*) exit 2 ;;\n"
                "esac\n");
        // systemctl show --property=MainPID --value user@UID.service
        program("systemctl",
                "[ \"$1 $2 $3\" = 'show --property=MainPID --value' ] || exit 1\n"
                "case \"$4\" in\n"
                "user@5001.service) echo 101 ;;\n"
                "user@5002.service) echo 102 ;;\n"
                "user@5003.service) echo 0 ;;\n"
                "user@5004.service) echo 104 ;;\n"
                "*) exit 1 ;;\n"
                "esac\n");
        // The manager of ready has the group; stale's started before it joined, with ids that
        // only look like the group's.
        dir_.write("proc/101/status", "Name:\tsystemd\nGroups:\t100 4343 \n");
        dir_.write("proc/102/status", "Name:\tsystemd\nGroups:\t100 43430 434 \n");
    }

    void program(const std::string& name, const std::string& body) {
        const std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // The two lists the lookup sets, as scripts/install's strict shell runs it.
    ProgramResult lookUp(const std::string& group) const {
        return runProgram(
            "/bin/bash",
            {"bash", "-c",
             "set -euo pipefail; . '" + std::string(VELANTRIX_SOURCE_DIR) +
                 "/scripts/lib/service-managers.sh'; members_by_service_manager \"$1\" \"$2\"; "
                 "echo \"with: ${members_with_group[*]}\"; "
                 "echo \"without: ${members_without_group[*]}\"",
             "lookup", group, dir_.str() + "/proc"},
            ProgramInput::none(), {{"PATH", dir_.str() + "/bin:/usr/bin:/bin"}});
    }

  private:
    TempDir dir_;
};

// A member added to the group since their service manager started is not offered the start: the
// daemon it would start could not reach the helper.
TEST_F(ServiceManagers, OnlyAManagerThatHasTheGroupMayStartTheDaemonNow) {
    const ProgramResult result = lookUp("velantrix");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "with: ready\nwithout: stale\n");
}

TEST_F(ServiceManagers, NoSuchGroupHasNoMembers) {
    const ProgramResult result = lookUp("other");
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "with: \nwithout: \n");
}

}  // namespace
}  // namespace velantrix::testing
