// orvo-zade-decode: prints the result frame documents the service would post for a payload,
// one per line, so a field engineer can check what a device sends.
//
//   orvo-zade-decode [-config FILE] [-level LEVEL] HEX...
//
// With -config the service's configuration file (and its environment overrides) labels the
// digital and Brenlo inputs, names the PT1000 channel and selects the dBm conversion;
// without it the built-in defaults apply, as for a service with an empty configuration.
// The meta information holds only what decoding sets (message type and revision): serial,
// sequence number, time and SNR come from the network, not from the payload.
//
// Exit status: 0 when every document was printed, 1 when a document cannot be serialised
// (for example a dBm value of -Inf), 2 for bad usage, text that is not hexadecimal, an
// unreadable configuration or lookup table.
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configLoader.h"
#include "core/configuration.h"
#include "core/logger.h"
#include "decoding/conversion.h"
#include "decoding/decodingSettings.h"
#include "decoding/payloadDocuments.h"
#include "decoding/resultFrame.h"
#include "decoding/resultFrameStructure.h"
#include "support/hex.h"

namespace {

constexpr const char* kUsage =
    "Usage: orvo-zade-decode [-config FILE] [-level LEVEL] HEX...\n"
    "  -config FILE   service configuration (inputs, PT1000 label, dBm conversion)\n"
    "  -level LEVEL   log level on standard error: debug, info, warn (default), error\n"
    "  HEX            the payload as hexadecimal text; several arguments are joined\n";

int fail(const std::string& message, int status) {
  std::fprintf(stderr, "orvo-zade-decode: %s\n", message.c_str());
  return status;
}

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "orvo-zade-decode: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

struct Arguments {
  std::optional<std::string> config;
  std::string level = "warn";
  std::string hex;
  bool help = false;
};

// Options take one or two dashes and a value as the next argument or after "=".
std::optional<std::string> parseArguments(int argc, char** argv, Arguments& out) {
  bool payloadSeen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!payloadSeen && arg.size() > 1 && arg[0] == '-') {
      std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
      std::optional<std::string> value;
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      if (name == "h" || name == "help") {
        out.help = true;
        return std::nullopt;
      }
      if (name != "config" && name != "level") return "unknown option " + std::string(arg);
      if (!value) {
        if (i + 1 >= argc) return "option -" + std::string(name) + " needs a value";
        value = argv[++i];
      }
      if (name == "config") {
        out.config = *value;
      } else {
        out.level = *value;
      }
      continue;
    }
    payloadSeen = true;
    out.hex += arg;
  }
  if (!payloadSeen) return "no payload given";
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvo;

  Arguments args;
  if (auto problem = parseArguments(argc, argv, args)) return usage(*problem);
  if (args.help) return usage("");
  for (char& c : args.level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logging::setup(args.level, "pretty");

  std::vector<std::uint8_t> payload;
  if (auto error = decodeHex(args.hex, payload)) {
    return fail("payload is not hexadecimal text: " + *error, 2);
  }

  Configuration config;
  if (args.config) {
    Expected<Configuration> loaded = loadConfiguration(*args.config);
    if (!loaded) {
      return fail("could not read config from [" + *args.config + "]: " + loaded.error(), 2);
    }
    config = std::move(*loaded);
  }
  fillDefaults(config);

  const PayloadDocuments decoded = decodePayloadDocuments(payload, config);
  if (decoded.problem == PayloadDocuments::Problem::LookupTable) {
    return fail(decoded.error +
                    " (give a -config whose LookupTableFile exists, or whose LookupMethod is "
                    "algorithm)",
                2);
  }
  for (const std::string& document : decoded.documents) {
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (decoded.problem == PayloadDocuments::Problem::Unserialisable) {
    // The service stops at this frame too: it and the frames after it are not posted.
    std::fflush(stdout);
    return fail(decoded.error, 1);
  }
  return 0;
}
