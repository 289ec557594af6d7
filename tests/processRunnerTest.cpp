#include "support/processRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

namespace orvo {
namespace {

constexpr std::chrono::seconds kWait{10};

ProcessOptions program(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  return options;
}

ProcessOptions shell(std::string script) { return program({"/bin/sh", "-c", std::move(script)}); }

TEST(ProcessRunner, keepsTheStreamsApartAndReportsTheExitCode) {
  const ProcessResult result =
      runProcess(shell("echo out; echo err >&2; printf more; exit 3"), kWait);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.status.exited());
  EXPECT_EQ(result.status.code, 3);
  EXPECT_EQ(result.status.describe(), "exit status 3");
  EXPECT_EQ(result.out, "out\nmore");
  EXPECT_EQ(result.err, "err\n");
}

TEST(ProcessRunner, timeoutKillsTheProgramAndWhatItStarted) {
  // The shell waits for a child of its own, which holds the output pipes too.
  const ProcessResult result =
      runProcess(shell("echo started; sleep 30; echo never"), std::chrono::milliseconds(300));
  EXPECT_TRUE(result.timedOut);
  EXPECT_TRUE(result.status.killedBy(SIGKILL)) << result.status.describe();
  EXPECT_FALSE(result.status.exited());
  EXPECT_EQ(result.out, "started\n");
}

TEST(ProcessRunner, environmentAndWorkingDirectory) {
  setenv("ORVO_RUNNER_PROBE", "inherited", 1);
  ProcessOptions options = shell("echo \"$ORVO_RUNNER_PROBE|$ADDED|$PATH|$(pwd)\"");
  options.environment = {{"ADDED", "yes"}};
  options.workingDirectory = "/";
  EXPECT_EQ(runProcess(options, kWait).out,
            std::string("inherited|yes|") + std::getenv("PATH") + "|/\n");

  options.unset = {"ORVO_RUNNER_PROBE"};
  options.environment = {{"ADDED", "replaced"}, {"PATH", "/bin"}};
  EXPECT_EQ(runProcess(options, kWait).out, "|replaced|/bin|/\n");

  options.unset.clear();
  options.clearEnvironment = true;
  options.environment = {{"ADDED", "only"}};
  EXPECT_EQ(runProcess(options, kWait).out.substr(0, 6), "|only|");
  unsetenv("ORVO_RUNNER_PROBE");
}

TEST(ProcessRunner, backgroundProgramIsWaitedOnByTextAndSignalled) {
  Process process(shell("echo listening >&2; exec sleep 30"));
  ASSERT_TRUE(process.waitForErr("listening", kWait)) << process.err();
  EXPECT_TRUE(process.running());
  EXPECT_EQ(process.wait(std::chrono::milliseconds(50)), std::nullopt);

  process.signal(SIGTERM);

  const std::optional<ExitStatus> status = process.wait(kWait);
  ASSERT_NE(status, std::nullopt);
  EXPECT_TRUE(status->killedBy(SIGTERM)) << status->describe();
  EXPECT_FALSE(process.running());
  EXPECT_EQ(process.out(), "");
}

TEST(ProcessRunner, waitingForTextEndsWithTheStream) {
  Process process(shell("echo something else"));
  EXPECT_FALSE(process.waitForOut("listening", kWait));
  EXPECT_EQ(process.out(), "something else\n");
  const std::optional<ExitStatus> status = process.wait(kWait);
  ASSERT_NE(status, std::nullopt);
  EXPECT_EQ(status->code, 0);
}

TEST(ProcessRunner, missingProgramCannotStart) {
  EXPECT_THROW(Process(program({"/nonexistent/orvo-zade"})), std::system_error);
  EXPECT_THROW(runProcess(program({}), kWait), std::system_error);
}

}  // namespace
}  // namespace orvo
