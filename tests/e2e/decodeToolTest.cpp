/*
 * Runs the decode tool as a separate process and checks its exit code, standard output and
 * standard error, for payloads it can decode and for text it must refuse.
 */
#include "serviceFixture.h"

namespace orvo::e2e {
namespace {

// The tool is built beside the service.
std::string decodeTool() {
  return (fs::path(ORVO_ZADE_BINARY).parent_path() / "orvo-zade-decode").string();
}

ProcessResult decode(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {decodeTool()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return runProcess(o, 20s);
}

TEST_F(ServiceTest, DecodeToolPrintsTheDocumentsTheServiceWouldPost) {
  const auto combined = decode({"23", "81", "00", "5A", "16", "2D"});
  EXPECT_EQ(combined.status.code, 0) << combined.err;
  const auto docs = lines(combined.out);
  // Stops the test here on any other count, since docs[1] below would read past the end.
  ASSERT_EQ(docs.size(), 2u);
  // The last three bytes appear in decimal: 5A is 90, 16 is 22 and 2D is 45.
  EXPECT_EQ(docs[1], R"({"update":{"battery_level":90,"temperature":[{"id":1,"measurement":22}],)"
                     R"("humidity":[{"id":1,"measurement":45}]},"meta_info":{"serial":"",)"
                     R"("message_type":"Trend Frame","revision":1}})");

  // The label can only come from this file, which ties ID 1 to Door.
  const std::string config = write("c.yaml", "DigitalInputs:\n  - ID: 1\n    Label: Door\n");
  const auto labelled = decode({"-config", config, "008511"});
  EXPECT_EQ(labelled.status.code, 0) << labelled.err;
  EXPECT_NE(labelled.out.find(R"("digital_event":[{"id":1,"label":"Door","status":true}])"),
            std::string::npos)
      << labelled.out;
}

TEST_F(ServiceTest, DecodeToolRefusesWhatIsNotHexadecimal) {
  // The first has an even length but a G; the second has only hex digits, but an odd number of
  // them.
  for (const char* text : {"0G12", "123"}) {
    const auto r = decode({text});
    EXPECT_NE(r.status.code, 0) << text;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace orvo::e2e
