// map: how the file's space is used, region by region with totals, and as an SVG picture of one bar.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "bag_commands.h"
#include "bag_decode.h"
#include "dmi_names.h"

namespace {

struct Total {
    uint64_t regions = 0;
    uint64_t bytes = 0;
};

constexpr const char* kKinds[] = {"header", "block", "record", "free", "undescribed", "overlap"};

const char* Colour(const std::string& kind) {
    if (kind == "header") return "#4d4d4d";
    if (kind == "block") return "#3b75af";
    if (kind == "record") return "#5aa05a";
    if (kind == "free") return "#e8e8e8";
    if (kind == "overlap") return "#d62728";
    return "#f2b134";  // undescribed
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    }
    return out;
}

// A label's width in the bar's 11-pixel sans-serif, by the advance widths of the widest common face
// (DejaVu Sans, in ems, each rounded up), so that a label drawn never runs into its neighbour.
double LabelWidth(const std::string& label) {
    constexpr double kFontSize = 11;
    double ems = 0;
    for (char c : label) {
        ems += c == ' '                                              ? 0.32
               : c == '#' || c == 'm' || c == 'w' || c == 'M' || c == 'W' ? 0.95
               : (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? 0.78
               : c == 'i' || c == 'l' || c == 'j' || c == '.' || c == '/' ? 0.34
                                                                     : 0.64;
    }
    return ems * kFontSize;
}
constexpr double kLabelInset = 4;

// One bar of the whole file, each region drawn in proportion to its size (at least a hairline, so that
// small records stay visible), a legend with the totals below it. Records are named by class and
// instance, their keys in the tooltip; a region too narrow for its name goes without it.
std::string Svg(const std::string& path, const std::vector<BagRegion>& regions, const std::map<std::string, Total>& totals,
                uint64_t fileSize, const std::map<uint64_t, uint32_t>& recordKeys) {
    const double width = 960, barTop = 40, barHeight = 60, left = 20;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"" +
                      std::to_string(static_cast<int>(barTop + barHeight + 40 + 22 * 6)) +
                      "\" font-family=\"sans-serif\" font-size=\"13\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"20\" y=\"24\">" + Escape(path) + ": " + std::to_string(fileSize) + " bytes</text>\n";
    const double scale = fileSize ? width / static_cast<double>(fileSize) : 0;
    for (const BagRegion& r : regions) {
        const double x = left + static_cast<double>(r.offset) * scale;
        double w = static_cast<double>(r.length) * scale;
        w = w < 0.5 ? 0.5 : w;
        char rect[256];
        std::snprintf(rect, sizeof rect, "<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\"",
                      x, barTop, w, barHeight, Colour(r.kind));
        svg += rect;
        const auto key = r.kind == "record" ? recordKeys.find(r.offset) : recordKeys.end();
        const std::string label = key != recordKeys.end() ? DmiRecordLabel(key->second)
                                  : r.detail.empty()     ? r.kind
                                                         : r.detail;
        const std::string tip = (key != recordKeys.end() ? label + ": " : std::string()) + r.kind + " " + r.detail;
        svg += " stroke=\"white\" stroke-width=\"0.2\"><title>" + Escape(tip) + " at " + std::to_string(r.offset) +
               ", " + std::to_string(r.length) + " bytes</title></rect>\n";
        if (w >= LabelWidth(label) + 2 * kLabelInset) {
            std::snprintf(rect, sizeof rect, "<text x=\"%.2f\" y=\"%.0f\" fill=\"%s\" font-size=\"11\">", x + kLabelInset,
                          barTop + barHeight / 2 + 4, r.kind == "free" || r.kind == "undescribed" ? "black" : "white");
            svg += rect + Escape(label) + "</text>\n";
        }
    }
    double y = barTop + barHeight + 30;
    for (const char* kind : kKinds) {
        const auto it = totals.find(kind);
        const Total t = it == totals.end() ? Total{} : it->second;
        char line[320];
        std::snprintf(line, sizeof line,
                      "<rect x=\"20\" y=\"%.0f\" width=\"14\" height=\"14\" fill=\"%s\" stroke=\"#999\"/>"
                      "<text x=\"42\" y=\"%.0f\">%s: %llu regions, %llu bytes</text>\n",
                      y - 11, Colour(kind), y, kind, static_cast<unsigned long long>(t.regions),
                      static_cast<unsigned long long>(t.bytes));
        svg += line;
        y += 22;
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace

void RegisterMapCommand(BagCommands& commands) {
    struct Options {
        std::string path;
        std::string svg;
    };
    auto o = std::make_shared<Options>();
    CLI::App& map = commands.Add("map", "how the file's space is used, with totals; --svg draws it", [o](const BagToolOptions& options) {
        std::vector<uint8_t> file;
        if (!LoadForCommand(o->path, &file)) {
            return bagexit::kUnreadable;
        }
        const BagPicture picture = ReadBag(file, kDmiSignature);
        const std::vector<BagRegion> regions = SpaceMap(picture);
        std::map<std::string, Total> totals;
        for (const BagRegion& r : regions) {
            totals[r.kind].regions += 1;
            totals[r.kind].bytes += r.length;
        }
        if (!o->svg.empty()) {
            std::ofstream out(o->svg, std::ios::binary | std::ios::trunc);
            std::map<uint64_t, uint32_t> recordKeys;
            for (const BagEntry& e : picture.entries) {
                if (e.state == EntryState::kLive) {
                    recordKeys.emplace(e.offset, e.key);
                }
            }
            out << Svg(o->path, regions, totals, picture.fileSize, recordKeys);
            out.close();
            if (!out) {
                std::fprintf(stderr, "bagtool: cannot write %s\n", o->svg.c_str());
                return bagexit::kDamaged;
            }
        }
        if (options.json) {
            Json list = Json::array();
            for (const BagRegion& r : regions) {
                list.push_back({{"offset", r.offset}, {"length", r.length}, {"kind", r.kind}, {"detail", r.detail}});
            }
            Json sums = Json::object();
            for (const char* kind : kKinds) {
                const Total t = totals.count(kind) ? totals[kind] : Total{};
                sums[kind] = {{"regions", t.regions}, {"bytes", t.bytes}};
            }
            PrintJson({{"file", o->path}, {"size", picture.fileSize}, {"regions", list}, {"totals", sums},
                       {"svg", o->svg.empty() ? Json(nullptr) : Json(o->svg)}});
            return bagexit::kOk;
        }
        for (const BagRegion& r : regions) {
            std::printf("%10llu %10llu  %-11s %s\n", static_cast<unsigned long long>(r.offset),
                        static_cast<unsigned long long>(r.length), r.kind.c_str(), r.detail.c_str());
        }
        std::printf("totals:\n");
        for (const char* kind : kKinds) {
            const Total t = totals.count(kind) ? totals[kind] : Total{};
            std::printf("  %-11s %6llu regions %10llu bytes\n", kind, static_cast<unsigned long long>(t.regions),
                        static_cast<unsigned long long>(t.bytes));
        }
        std::printf("  %-11s %17s %10llu bytes\n", "file", "", static_cast<unsigned long long>(picture.fileSize));
        return bagexit::kOk;
    });
    map.add_option("FILE", o->path, "the bag file")->required();
    map.add_option("--svg", o->svg, "also draw the map as an SVG picture into this file");
}
