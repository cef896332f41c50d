// gathhost and driver_service from the command line under Wine, and gathhost's JSON report parsed
// from its real output: one document, every field of one JSON type, the bag file named.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "dmi_test_support.h"
#include "parameters_key.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kDist = NativePath(ZERV_DIST_UNIX);
const std::string kGathhost = kDist + "\\gathhost.exe";
const std::string kDriverService = kDist + "\\driver_service.exe";

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(ToolCli, TableOfInvocations) {
    const struct {
        const char* what;
        const std::string& program;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"gathhost help on stdout", kGathhost, {"--help"}, 0, "--only", ""},
        {"gathhost version", kGathhost, {"--version"}, 0, "gathhost 1.", ""},
        {"gathhost: a Windows-style option is no option", kGathhost, {"/json"}, 2, "", "/json"},
        {"gathhost: an unknown option", kGathhost, {"--frob"}, 2, "", "--frob"},
        {"gathhost: --only an unknown gatherer", kGathhost, {"--only", "Keyboard,Sound"}, 2, "", "no gatherer is named Sound"},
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
        if (c.status == 2) {
            EXPECT_EQ(Lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

// Whatever state the service is in, the word and the status agree.
TEST(ToolCli, DriverServiceStatusTellsByItsExitStatus) {
    const ToolResult r = RunTool(kDriverService, {"status"});
    const std::map<std::string, int> statuses = {{"running\n", 0}, {"stopped\n", 3}, {"pending\n", 3}, {"absent\n", 4}};
    std::string word = r.out;
    word.erase(std::remove(word.begin(), word.end(), '\r'), word.end());
    ASSERT_EQ(statuses.count(word), 1u) << r.out << r.err;
    EXPECT_EQ(r.status, statuses.at(word));
}

TEST(ToolCli, Win32ErrorsAreToldInWords) {
    const ToolResult r = RunTool(kDriverService, {"install", "Z:\\no\\such\\zervdrv.sys"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("failed: error [0-9]+: [A-Za-z]"))) << r.err;
}

// The fields of each packet and the JSON types each may take: the report's schema, version 1.
using Types = std::set<Json::value_t>;
const Types kInt = {Json::value_t::number_unsigned, Json::value_t::number_integer};
const Types kString = {Json::value_t::string};
const Types kBool = {Json::value_t::boolean};
const Types kArray = {Json::value_t::array};
Types OrNull(Types t) {
    t.insert(Json::value_t::null);
    return t;
}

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

void ExpectFields(const Json& object, const std::map<std::string, Types>& fields, const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where;
    EXPECT_EQ(object.size(), fields.size()) << where << ": " << object.dump();
    for (const auto& [name, types] : fields) {
        ASSERT_TRUE(object.contains(name)) << where << " lacks " << name;
        EXPECT_EQ(types.count(object[name].type()), 1u) << where << "." << name << " is " << object[name].type_name();
    }
}

class Report : public ::testing::Test {
protected:
    ToolResult Run(const std::vector<std::string>& args, const std::string& dmiDirectory) {
        parameters.Path(dmiDirectory);
        return RunTool(kGathhost, args);
    }
    ParametersKey parameters;
    TempDir scratch;
};

TEST_F(Report, OneJsonDocumentOfTheSchema) {
    const ToolResult r = Run({"--json"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Json report;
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
    EXPECT_TRUE(std::regex_match(report["time"].get<std::string>(),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")));
    EXPECT_EQ(report["warnings"], Json::array());
    ASSERT_EQ(report["gatherers"].size(), 5u);
    for (const Json& g : report["gatherers"]) {
        const std::string name = g["name"];
        SCOPED_TRACE(name);
        ExpectFields(g,
                     {{"index", kInt}, {"name", kString}, {"packetId", kString}, {"initResult", kInt},
                      {"updateResult", kInt}, {"packetLength", kInt}, {"fillResult", OrNull(kInt)},
                      {"packet", {Json::value_t::object, Json::value_t::null}}, {"raw", kString}},
                     name);
        EXPECT_EQ(g["raw"].get<std::string>().size(), 2 * g["packetLength"].get<size_t>());
        EXPECT_TRUE(std::regex_match(g["raw"].get<std::string>(), std::regex("[0-9a-f]*")));
        ASSERT_EQ(kPacketFields.count(name), 1u);
        ExpectFields(g["packet"], kPacketFields.at(name), name);
    }
    for (const Json& port : report["gatherers"][2]["packet"]["serialPorts"]) {
        ExpectFields(port, {{"port", kString}, {"state", kString}, {"baudRate", OrNull(kInt)}}, "serial port");
    }
    const Json& bag = report["dmi"]["bagFile"];
    EXPECT_EQ(bag["path"], bagPath);
    EXPECT_EQ(bag["written"], true);
    EXPECT_TRUE(bag["reason"].is_null());
    ExpectSoundContents(bagPath);
}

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
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("gathhost: DMI bag file not written at "), std::string::npos) << r.err;
        const Json report = Json::parse(r.out);
        EXPECT_EQ(report["dmi"]["bagFile"]["written"], false);
        EXPECT_NE(report["dmi"]["bagFile"]["reason"].get<std::string>().find(c.reason), std::string::npos);
    }
    const Bytes kept = ReadAll(notABag);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "not a bag file...\n") << "the library left it alone";
}

TEST_F(Report, AMissingCompanionIsWarnedOf) {
    for (const char* file : {"gathhost.exe", "ZERVGATH.DLL", "ZERVHOST.DLL", "ZERVTEXT.DLL"}) {
        ASSERT_TRUE(CopyFileA((kDist + "\\" + file).c_str(), scratch.Path(file).c_str(), FALSE)) << file;
    }
    parameters.Path(scratch.path());
    const ToolResult r = RunTool(scratch.Path("gathhost.exe"), {"--json", "--only", "Keyboard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("gathhost: warning: ZERVSINF.DLL is missing"), std::string::npos) << r.err;
    const Json report = Json::parse(r.out);
    ASSERT_EQ(report["warnings"].size(), 1u);
    EXPECT_NE(report["warnings"][0].get<std::string>().find("ZERVSINF.DLL"), std::string::npos);
}

}  // namespace
