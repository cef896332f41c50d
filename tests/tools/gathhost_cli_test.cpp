// gathhost and driver_service from the command line under Wine, and gathhost's JSON report parsed
// from its real output: one document, every field of one JSON type, the bag file named, and the report
// kept for the test that holds it against its JSON Schema. Its Prometheus exposition, from real runs and
// from crafted reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "dmi_test_support.h"
#include "parameters_key.h"
#include "prometheus_text.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The two paths below are built from this string while the program starts, which works because
// constants of one source file are initialised in the order they stand; keep it above them.
const std::string kDist = NativePath(ZERV_DIST_UNIX);
const std::string kGathhost = kDist + "\\gathhost.exe";
const std::string kDriverService = kDist + "\\driver_service.exe";

// Counts line feeds, so a last line without one is not counted: "a\nb" gives 1. The tests that ask
// for one line therefore also ask that it be ended.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Runs both programs with the listed arguments and compares the exit status with the row's. A row
// that ends in status 2 is held to more than its texts: the whole complaint has to fit on one
// stderr line.
TEST(ToolCli, TableOfInvocations) {
    const struct {
        const char* what;
        // A reference to one of the path constants above, which outlive the table, so no row
        // carries a copy.
        const std::string& program;
        std::vector<std::string> args;
        int status;
        // Parts that have to occur in stdout and stderr. An empty string is found at position 0 of
        // any text, so "" demands nothing of that stream.
        std::string out, err;
    } cases[] = {
        {"gathhost help on stdout", kGathhost, {"--help"}, 0, "--only", ""},
        {"gathhost version", kGathhost, {"--version"}, 0, "gathhost 1.", ""},
        {"gathhost: a Windows-style option is no option", kGathhost, {"/json"}, 2, "", "/json"},
        {"gathhost: an unknown option", kGathhost, {"--frob"}, 2, "", "--frob"},
        {"gathhost: --only an unknown gatherer", kGathhost, {"--only", "Keyboard,Sound"}, 2, "", "no gatherer is named Sound"},
        {"gathhost: one format at a time", kGathhost, {"--json", "--prometheus"}, 2, "", "excludes"},
        {"gathhost help names the exposition", kGathhost, {"--help"}, 0, "--prometheus", ""},
        {"driver_service help on stdout", kDriverService, {"--help"}, 0, "status", ""},
        {"driver_service version", kDriverService, {"--version"}, 0, "driver_service 1.", ""},
        {"driver_service without a command", kDriverService, {}, 2, "", "subcommand"},
        {"driver_service: an unknown command", kDriverService, {"frob"}, 2, "", "frob"},
        {"driver_service: status takes no argument", kDriverService, {"status", "x"}, 2, "", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = RunTool(c.program, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A refused command line must leave stdout empty, so that a script reading the output does
        // not take the complaint for a result.
        if (c.status == 2) {
            EXPECT_EQ(Lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// Whatever state the service is in, the word and the status agree.
TEST(ToolCli, DriverServiceStatusTellsByItsExitStatus) {
    // The state of the service on the test machine is not set up here, so the test accepts any of
    // the four words and then holds the exit status to the word it got.
    const ToolResult r = RunTool(kDriverService, {"status"});
    // Stopped and pending share status 3, so these two are told apart by the word alone.
    const std::map<std::string, int> statuses = {{"running\n", 0}, {"stopped\n", 3}, {"pending\n", 3}, {"absent\n", 4}};
    std::string word = r.out;
    // Windows text output ends a line with a carriage return and a line feed, while the keys above
    // have the line feed alone: "stopped\r\n" has to become "stopped\n" before it is looked up.
    word.erase(std::remove(word.begin(), word.end(), '\r'), word.end());
    // Has to come before the lookup below, since at() throws on a word that is not in the map.
    ASSERT_EQ(statuses.count(word), 1u) << r.out << r.err;
    EXPECT_EQ(r.status, statuses.at(word));
}

TEST(ToolCli, Win32ErrorsAreToldInWords) {
    // The arguments are well formed but the driver file does not exist, so the failure comes from
    // carrying out the command: status 1, not the 2 of a bad command line.
    const ToolResult r = RunTool(kDriverService, {"install", "Z:\\no\\such\\zervdrv.sys"});
    EXPECT_EQ(r.status, 1);
    // Asks for a number and then a letter, so a bare error code does not pass. The wording itself
    // is left open because it comes from the system.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("failed: error [0-9]+: [A-Za-z]"))) << r.err;
}

// The fields of each packet and the JSON types each may take: the report's schema, version 1.
using Types = std::set<Json::value_t>;
// The parser stores 5 as number_unsigned and -5 as number_integer, so a whole number may have
// either type. A value written as 5.0 becomes number_float and is refused.
const Types kInt = {Json::value_t::number_unsigned, Json::value_t::number_integer};
const Types kString = {Json::value_t::string};
const Types kBool = {Json::value_t::boolean};
const Types kArray = {Json::value_t::array};
// Takes its argument by value, so the shared constants stay as they are and the caller gets a copy
// that also admits null.
Types OrNull(Types t) {
    t.insert(Json::value_t::null);
    return t;
}

// Keyed by the gatherer's name as the report spells it. ExpectFields compares the number of fields
// too, so a field added to or dropped from a packet has to be changed here as well. The type sets
// above must be initialised before this map copies them.
const std::map<std::string, std::map<std::string, Types>> kPacketFields = {
    {"Keyboard",
     {{"packetLength", kInt}, {"packetId", kString}, {"keyboardType", kString}, {"layoutCountry", kString},
      {"layoutLanguage", kString}, {"functionKeys", kInt}, {"keyboardSubtype", kInt}, {"repeatDelaySetting", kInt}}},
    {"VideoSubsys",
     {{"packetLength", kInt}, {"packetId", kString}, {"packetVersion", kInt}, {"memoryBytes", kInt},
      {"memoryAtLeast4GB", kBool}, {"colorCount", kInt}, {"horizontalResolutionPx", kInt}, {"horizontalSizeMm", kInt},
      {"verticalResolutionPx", kInt}, {"verticalSizeMm", kInt}, {"gatherMark", kString},
      {"adapterDescription", kString}, {"monitorDescription", kString}, {"defaultAdapterText", kString},
      {"defaultMonitorText", kString}, {"secondDefaultMonitorText", kString}, {"chipType", kString},
      {"textOffsets", kArray}}},
    {"IOPorts",
     {{"packetLength", kInt}, {"packetId", kString}, {"serialPortCount", kInt}, {"serialPortsFound", kInt},
      {"serialPresentMask", kString}, {"serialAvailableMask", kString}, {"serialPorts", kArray},
      {"driverAnswered", kBool}, {"parallelPortCount", OrNull(kInt)}, {"parallelPortsFound", kInt},
      {"parallelPresentMask", kString}, {"parallelAvailableMask", kString}, {"parallelPresent", kArray},
      {"parallelAvailable", kArray}}},
    {"MouseData",
     {{"packetLength", kInt}, {"packetId", kString}, {"deviceType", kString}, {"deviceTypeName", OrNull(kString)},
      {"serialPortNumber", kInt}, {"serialPort", OrNull(kString)}, {"buttons", kInt},
      {"resolutionCountsPerUnit", kInt}, {"pointerSpeed", kInt}, {"doubleClickTimeMs", kInt},
      {"wheelPresent", kBool}, {"buttonsSwapped", kBool}, {"descriptionOffset", kInt},
      {"driverDescription", OrNull(kString)}}},
    {"PrinterData",
     {{"packetLength", kInt}, {"packetId", kString}, {"printerCount", kInt}, {"entrySize", kInt},
      {"firstOffset", kInt}, {"printers", kArray}}},
};

// Equal sizes together with every listed name being present mean that the object has exactly these
// fields: an extra one fails the size check, a renamed one the presence check. A failed ASSERT
// leaves this function but not the test that called it.
void ExpectFields(const Json& object, const std::map<std::string, Types>& fields, const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where;
    EXPECT_EQ(object.size(), fields.size()) << where << ": " << object.dump();
    for (const auto& [name, types] : fields) {
        // Must precede the access below, because operator[] on a const object has no defined
        // result for a missing key.
        ASSERT_TRUE(object.contains(name)) << where << " lacks " << name;
        EXPECT_EQ(types.count(object[name].type()), 1u) << where << "." << name << " is " << object[name].type_name();
    }
}

// The test framework builds a new fixture object for each test, so every test gets its own scratch
// directory and its own parameters object.
class Report : public ::testing::Test {
protected:
    // The directory is not among the tool's arguments; it goes through the parameters object,
    // which has to be set before the program starts.
    ToolResult Run(const std::vector<std::string>& args, const std::string& dmiDirectory) {
        parameters.Path(dmiDirectory);
        return RunTool(kGathhost, args);
    }
    ParametersKey parameters;
    TempDir scratch;
};

TEST_F(Report, OneJsonDocumentOfTheSchema) {
    std::error_code ec;
    // Removes the report of an earlier run first, so that a failure further down leaves no old
    // file to be mistaken for this run's. With the error code passed in, a file that does not
    // exist yet is no error and nothing is thrown.
    fs::remove(NativePath(ZERV_REPORT_FILE), ec);
    const ToolResult r = Run({"--json"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Json report;
    // The parser accepts nothing but white space after the document, so a stray message on stdout
    // would throw here. The line about the bag file is looked for on stderr instead.
    ASSERT_NO_THROW(report = Json::parse(r.out)) << "stdout is exactly one JSON document";
    const std::string bagPath = scratch.Path("ZERVDMI.BAG");
    EXPECT_NE(r.err.find("gathhost: DMI bag file written: " + bagPath), std::string::npos) << r.err;
    ExpectFields(report,
                 {{"schema", kInt}, {"tool", {Json::value_t::object}}, {"library", {Json::value_t::object}},
                  {"time", kString}, {"computerName", OrNull(kString)}, {"warnings", kArray}, {"gatherers", kArray},
                  {"dmi", {Json::value_t::object}}},
                 "report");
    EXPECT_EQ(report["schema"], 1);
    const std::regex version("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+");
    EXPECT_EQ(report["tool"]["name"], "gathhost");
    EXPECT_TRUE(std::regex_match(report["tool"]["version"].get<std::string>(), version));
    EXPECT_TRUE(std::regex_match(report["library"]["version"].get<std::string>(), version));
    // Checks the form and not the calendar: 2099-19-39T29:59:69Z would pass. The final Z marks the
    // time as UTC.
    EXPECT_TRUE(std::regex_match(report["time"].get<std::string>(),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")));
    EXPECT_EQ(report["warnings"], Json::array());
    // The number is asserted because the code below, and the exposition test, reach into this
    // array by position.
    ASSERT_EQ(report["gatherers"].size(), 5u);
    for (const Json& g : report["gatherers"]) {
        const std::string name = g["name"];
        SCOPED_TRACE(name);
        ExpectFields(g,
                     {{"index", kInt}, {"name", kString}, {"packetId", kString}, {"initResult", kInt},
                      {"updateResult", kInt}, {"packetLength", kInt}, {"fillResult", OrNull(kInt)},
                      {"packet", {Json::value_t::object, Json::value_t::null}}, {"raw", kString}},
                     name);
        // Two hexadecimal digits for each byte: a packet of 39 bytes has a raw text of 78
        // characters. The next check alone would accept an empty text.
        EXPECT_EQ(g["raw"].get<std::string>().size(), 2 * g["packetLength"].get<size_t>());
        EXPECT_TRUE(std::regex_match(g["raw"].get<std::string>(), std::regex("[0-9a-f]*")));
        // Guards the at() below, which throws for a gatherer that the table does not know.
        ASSERT_EQ(kPacketFields.count(name), 1u);
        // The check of the gatherer's fields lets the packet be null, but this one requires an
        // object, so here every gatherer must have delivered its packet.
        ExpectFields(g["packet"], kPacketFields.at(name), name);
    }
    // Position 2 is IOPorts in the report's order. On a machine without serial ports the list may
    // be empty, and then this loop checks nothing.
    for (const Json& port : report["gatherers"][2]["packet"]["serialPorts"]) {
        ExpectFields(port, {{"port", kString}, {"state", kString}, {"baudRate", OrNull(kInt)}}, "serial port");
    }
    const Json& bag = report["dmi"]["bagFile"];
    EXPECT_EQ(bag["path"], bagPath);
    EXPECT_EQ(bag["written"], true);
    EXPECT_TRUE(bag["reason"].is_null());
    ExpectSoundContents(bagPath);
    // The report's JSON Schema is held against this real report by gathhost_report_schema_test, which
    // runs Debian's validator natively (a Unix program started from Wine tells no exit status).
    WriteAll(NativePath(ZERV_REPORT_FILE), Bytes(r.out.begin(), r.out.end()));
}

// The names are given in the reverse of the report's order, and the result still has Keyboard
// first: the option selects gatherers but does not reorder them. The DMI results shrink to the
// same two.
TEST_F(Report, OnlyTheChosenGatherers) {
    const ToolResult r = Run({"--json", "--only", "VideoSubsys,Keyboard"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const Json report = Json::parse(r.out);
    ASSERT_EQ(report["gatherers"].size(), 2u);
    EXPECT_EQ(report["gatherers"][0]["name"], "Keyboard");
    EXPECT_EQ(report["gatherers"][1]["name"], "VideoSubsys");
    ASSERT_EQ(report["dmi"]["fillDMIInfo"].size(), 2u);
}

TEST_F(Report, ABagFileThatCannotBeWrittenIsSaidAndFails) {
    const std::string notABag = scratch.Path("ZERVDMI.BAG");
    // These are 18 bytes, more than the 16 of a bag's header, so the file is not just too short to
    // hold one.
    WriteAll(notABag, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'b', 'a', 'g', ' ', 'f', 'i', 'l', 'e', '.', '.', '.', '\n'});
    const struct {
        const char* what;
        std::string directory;
        std::string reason;
    } cases[] = {
        {"a missing directory", scratch.Path("nowhere"), "does not exist"},
        {"a file that is no bag", scratch.path(), "not a DMI bag file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = Run({"--json"}, c.directory);
        // Status 3 sets this apart from a refused command line, which gives 2. The JSON document
        // is still complete on stdout and is parsed below.
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("gathhost: DMI bag file not written at "), std::string::npos) << r.err;
        const Json report = Json::parse(r.out);
        EXPECT_EQ(report["dmi"]["bagFile"]["written"], false);
        // The reason is a text here, whereas it is null when the bag was written; get would throw
        // on a null and fail the test.
        EXPECT_NE(report["dmi"]["bagFile"]["reason"].get<std::string>().find(c.reason), std::string::npos);
    }
    // Read after both runs, so it would also show a change made by the first one.
    const Bytes kept = ReadAll(notABag);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a bag file...\n") << "the library left it alone";
}

TEST_F(Report, AMissingCompanionIsWarnedOf) {
    // ZERVSINF.DLL is the one left out on purpose. The copies go to the scratch directory so that
    // the program started there does not have that library beside it.
    for (const char* file : {"gathhost.exe", "ZERVGATH.DLL", "ZERVHOST.DLL", "ZERVTEXT.DLL"}) {
        ASSERT_TRUE(CopyFileA((kDist + "\\" + file).c_str(), scratch.Path(file).c_str(), FALSE)) << file;
    }
    // The fixture's Run starts the program in the distribution directory, so this test sets the
    // parameters itself and starts the copy.
    parameters.Path(scratch.path());
    const ToolResult r = RunTool(scratch.Path("gathhost.exe"), {"--json", "--only", "Keyboard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("gathhost: warning: ZERVSINF.DLL is missing"), std::string::npos) << r.err;
    const Json report = Json::parse(r.out);
    ASSERT_EQ(report["warnings"].size(), 1u);
    EXPECT_NE(report["warnings"][0].get<std::string>().find("ZERVSINF.DLL"), std::string::npos);
}

// Every sample belongs to a family announced by its HELP and TYPE lines just before its samples, and
// the gauges say what the JSON report of the same machine says.
TEST_F(Report, PrometheusExpositionOfARealRun) {
    const ToolResult r = Run({"--prometheus"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Unlike the status word of driver_service, this output is checked with its line ends as they
    // came, and no carriage return is removed first.
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "lines end in a line feed alone";
    // back() on an empty string is undefined, so the test has to stop here if nothing was printed.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The key is the metric name with its label block exactly as printed, such as
    // zerv_serial_port_available{port="COM1"}; the value stays text, so it is compared digit by
    // digit.
    std::map<std::string, std::string> samples;  // series -> value
    std::set<std::string> helped, typed;
    std::istringstream lines(r.out);
    // Holds the name from the latest HELP line. The TYPE line and the samples that follow are
    // compared with it, which is how the grouping is checked in a single pass.
    std::string line, family;
    const std::regex help("# HELP (zerv_[a-z0-9_]+) [^\n]+"), type("# TYPE (zerv_[a-z0-9_]+) gauge");
    // Values are plain decimals: 1.25 matches, while 1e+06 does not and ends in the last branch as
    // a failure.
    const std::regex sample("(zerv_[a-z0-9_]+)(\\{[^}]*\\})? (-?[0-9]+(\\.[0-9]+)?)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            // The match points into the current line, which the next getline overwrites, so the
            // name is copied out here.
            family = m[1];
            EXPECT_TRUE(helped.insert(family).second) << "one HELP per family: " << line;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], family) << "TYPE after HELP: " << line;
            typed.insert(m[1]);
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(m[1], family) << "a sample under its own family: " << line;
            EXPECT_EQ(typed.count(m[1]), 1u) << line;
            // Without labels the second group is empty and the key is the bare name. emplace
            // refuses a key that is already there, which reveals a series printed twice.
            EXPECT_TRUE(samples.emplace(std::string(m[1]) + std::string(m[2]), m[3]).second) << "once: " << line;
        } else {
            // An empty line lands here too, since none of the three patterns matches it.
            ADD_FAILURE() << "not a line of the format: " << line;
        }
    }
    for (const char* gatherer : {"Keyboard", "VideoSubsys", "IOPorts", "MouseData", "PrinterData"}) {
        const std::string labels = std::string("{gatherer=\"") + gatherer + "\"}";
        // operator[] on the map gives an empty string for a missing series, so an absent sample
        // shows up as a failed comparison and not as an exception.
        EXPECT_EQ(samples["zerv_gatherer_init_success" + labels], "1") << gatherer;
        EXPECT_EQ(samples["zerv_gatherer_update_success" + labels], "1") << gatherer;
    }
    // A second run of the tool, so the comparisons below rest on facts that stay the same from one
    // run to the next.
    const Json report = Json::parse(Run({"--json"}, scratch.path()).out);
    const Json& video = report["gatherers"][1]["packet"];
    EXPECT_EQ(samples["zerv_video_memory_bytes"], std::to_string(video["memoryBytes"].get<uint32_t>()));
    EXPECT_EQ(samples["zerv_video_horizontal_resolution_pixels"], std::to_string(video["horizontalResolutionPx"].get<int>()));
    for (const Json& port : report["gatherers"][2]["packet"]["serialPorts"]) {
        const std::string labels = "{port=\"" + port["port"].get<std::string>() + "\"}";
        // Any state other than available counts as 0.
        EXPECT_EQ(samples["zerv_serial_port_available" + labels], port["state"] == "available" ? "1" : "0");
        // A port whose speed is unknown has null in the report, and then no speed sample is looked
        // for.
        if (!port["baudRate"].is_null()) {
            EXPECT_EQ(samples["zerv_serial_port_speed_baud" + labels], std::to_string(port["baudRate"].get<uint32_t>()));
        }
    }
    EXPECT_EQ(samples["zerv_dmi_bag_written"], "1");
    // The file is measured after the second run, while the sample comes from the first: the check
    // relies on the second run leaving the file's length unchanged.
    EXPECT_EQ(samples["zerv_dmi_bag_size_bytes"], std::to_string(fs::file_size(scratch.Path("ZERVDMI.BAG"))));
}

// Damaged UTF-8 is replaced byte by byte with U+FFFD, which is EF BF BD: the two bytes of a cut
// sequence give two marks, the three of a surrogate give three.
TEST(Prometheus, LabelValuesAreEscapedAndValidUtf8) {
    // Backslashes are doubled once more by the C++ literals: the input \\server\laser has to come
    // out as \\\\server\\laser. A hexadecimal escape runs on through following hexadecimal digits,
    // so in a new row the character after one must not be 0 to 9 or a to f.
    const struct {
        const char* what;
        std::string text, label;
    } cases[] = {
        {"plain", "HP LaserJet 4", "HP LaserJet 4"},
        {"backslash", "\\\\server\\laser", "\\\\\\\\server\\\\laser"},
        {"double quote", "the \"big\" one", "the \\\"big\\\" one"},
        {"line feed", "two\nlines", "two\\nlines"},
        {"UTF-8 kept", "B\xC3\xBCro \xE2\x82\xAC", "B\xC3\xBCro \xE2\x82\xAC"},
        {"a stray byte replaced", "B\xFCro", "B\xEF\xBF\xBDro"},
        {"a cut sequence replaced", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong form replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrometheusLabelValue(c.text), c.label) << c.what;
    }
}

// A crafted report: families of what the report holds and nothing else, texts as label values, a
// printer listed twice written once, quantities in base units.
TEST(Prometheus, ExpositionOfACraftedReport) {
    // The JSON library makes an object of a braced list whose elements are all pairs that begin
    // with a string, and an array of other lists, so the number of braces matters here. The
    // printer count of 3 is reported as given, although two of the three entries are the same.
    const Json report = {
        {"gatherers",
         {{{"name", "MouseData"}, {"initResult", 1}, {"updateResult", 0}, {"packetLength", 39},
           {"packet",
            {{"deviceType", "0x0002"}, {"deviceTypeName", "serial"}, {"serialPort", "COM2"}, {"buttons", 2},
             {"doubleClickTimeMs", 1250}, {"wheelPresent", false}, {"buttonsSwapped", true},
             {"driverDescription", nullptr}}}},
          {{"name", "PrinterData"}, {"initResult", 1}, {"updateResult", 1}, {"packetLength", 1048},
           {"packet",
            {{"printerCount", 3},
             {"printers",
              {{{"name", "Laser \"3\""}, {"port", "\\\\srv\\q"}, {"driver", "Generic"}},
               {{"name", "Laser \"3\""}, {"port", "\\\\srv\\q"}, {"driver", "Generic"}},
               {{"name", "Caf\xC3\xA9"}, {"port", "LPT1:"}, {"driver", "Two\nLines"}}}}}}}}},
        {"dmi", {{"fillDMIInfo", {{{"name", "MouseData"}, {"result", 1}}}}, {"bagFile", {{"written", false}}}}},
    };
    ExpositionExtras extras;
    // A fixed time makes the text repeatable, and the number has to appear unchanged in the
    // timestamp sample.
    extras.unixSeconds = 1798888000;
    const std::string text = PrometheusText(report, extras);
    // The leading line feed ties a text to the start of a line and the closing one to its end, so
    // a value of 1 is not found within 10. Neighbouring literals without a comma form one text,
    // which demands that those lines follow each other directly. The null driver description
    // becomes driver="", and 1250 milliseconds become 1.25 seconds.
    for (const char* line : {
             "# HELP zerv_report_timestamp_seconds ",
             "\nzerv_report_timestamp_seconds 1798888000\n",
             "\n# TYPE zerv_gatherer_update_success gauge\nzerv_gatherer_update_success{gatherer=\"MouseData\"} 0\n"
             "zerv_gatherer_update_success{gatherer=\"PrinterData\"} 1\n",
             "\nzerv_mouse_info{device_type=\"0x0002\",device_type_name=\"serial\",serial_port=\"COM2\",driver=\"\"} 1\n",
             "\nzerv_mouse_double_click_time_seconds 1.25\n",
             "\nzerv_mouse_buttons_swapped 1\n",
             "\nzerv_printers 3\n",
             "\nzerv_printer_info{printer=\"Laser \\\"3\\\"\",port=\"\\\\\\\\srv\\\\q\",driver=\"Generic\"} 1\n"
             "zerv_printer_info{printer=\"Caf\xC3\xA9\",port=\"LPT1:\",driver=\"Two\\nLines\"} 1\n",
             "\nzerv_dmi_bag_written 0\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // Most of these are beginnings of names, and they are searched for in the whole text, so a
    // HELP or TYPE line without samples would fail as well. The report above has no Keyboard,
    // VideoSubsys or IOPorts entry and no bag size.
    for (const char* absent : {"zerv_keyboard", "zerv_video", "zerv_serial", "zerv_dmi_bag_size_bytes"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " without its facts:\n" << text;
    }
}

}  // namespace
