/*
 * Turns the JSON report into Prometheus gauge lines. PrometheusText walks the report and hands its
 * values to an Exposition, choosing the function for each gatherer's packet by the gatherer's
 * name. Those functions read fields through Integer and Text, which turn a missing or mistyped
 * field into 0 or an empty string, so a sample that must be absent instead is guarded by a test
 * before Add. Exposition collects the samples by family and joins them only at the end, so the
 * first Add for a family fixes its place in the output.
 */
#include "prometheus_text.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Family {
    std::string name;
    // Held as a pointer, not copied, so it must outlive the Exposition; the calls here pass string
    // literals. It is printed unescaped, so it must hold no line feed or backslash.
    const char* help;
    std::vector<std::string> samples;
};

// The families in the order they are printed; one that got no sample is left out whole. A series that
// repeats one already written (two printers of one name, port and driver) is dropped: the exposition
// may hold each only once, and the repeat says nothing new.
class Exposition {
public:
    // The series text, such as zerv_serial_port_available{port="COM1"}, serves both as the key for
    // finding repeats and as the start of the sample line. Labels are written in the order given,
    // so the same labels in another order would count as a different series.
    void Add(const std::string& name, const char* help, const Labels& labels, const std::string& value) {
        std::string series = name;
        if (!labels.empty()) {
            series += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                series += (i ? "," : "") + labels[i].first + "=\"" + PrometheusLabelValue(labels[i].second) + "\"";
            }
            series += '}';
        }
        // The value is not part of the key: for a repeated series the first value stays and later
        // ones are ignored. Returning before the family lookup also means no family is created
        // without a sample.
        if (!seen.insert(series).second) {
            return;
        }
        // The format wants all lines of a family in one group, while callers may interleave
        // families, as the gatherer loop does. Looking the family up by name brings its samples
        // back together.
        Family* family = nullptr;
        for (Family& f : families) {
            if (f.name == name) {
                family = &f;
            }
        }
        if (!family) {
            families.push_back({name, help, {}});
            // The pointer is taken after push_back, which may move the vector's elements, and is
            // used only until this call returns.
            family = &families.back();
        }
        family->samples.push_back(series + " " + value);
    }
    void Add(const std::string& name, const char* help, const Labels& labels, int64_t value) {
        Add(name, help, labels, std::to_string(value));
    }
    std::string Text() const {
        std::string out;
        for (const Family& f : families) {
            out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n";
            for (const std::string& s : f.samples) {
                out += s + "\n";
            }
        }
        return out;
    }

private:
    std::vector<Family> families;
    std::set<std::string> seen;
};

// thousandths as a decimal fraction without trailing zeros: 500 -> "0.5", 1200 -> "1.2".
std::string Thousandths(int64_t value) {
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the lowest int64_t value defined, whose magnitude does
    // not fit in int64_t.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string out = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    // Adding 1000 and cutting the first digit keeps leading zeros: 1050 leaves 50, which becomes
    // "1050", then "050", then "05" after trimming, giving "1.05". A whole 2000 trims to nothing
    // and prints as "2" without a point.
    std::string fraction = std::to_string(1000 + magnitude % 1000).substr(1);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? out : out + "." + fraction;
}

// Reads a number or a boolean as an integer, with true as 1. A missing field, a null, a string or
// a floating-point number gives 0, so a caller that must tell 0 from "not there" has to test the
// field itself.
int64_t Integer(const Json& object, const char* field) {
    // The contains test must come first, since operator[] on a const object is undefined for a
    // missing key. The reference keeps the conditional's temporary alive until the function ends.
    const Json& v = object.contains(field) ? object[field] : Json(nullptr);
    // Unsigned is tested first because is_number_integer is true for unsigned numbers as well.
    if (v.is_number_unsigned()) {
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : 0;
}

std::string Text(const Json& object, const char* field) {
    const Json& v = object.contains(field) ? object[field] : Json(nullptr);
    return v.is_string() ? v.get<std::string>() : std::string();
}

void Keyboard(Exposition& e, const Json& p) {
    // An info series carries its facts in the labels and a constant 1 as value. A field that is
    // missing becomes an empty label value, which Prometheus treats like an absent label.
    e.Add("zerv_keyboard_info", "The keyboard as the system information library reports it; always 1.",
          {{"keyboard_type", Text(p, "keyboardType")},
           {"layout_country", Text(p, "layoutCountry")},
           {"layout_language", Text(p, "layoutLanguage")}},
          1);
    e.Add("zerv_keyboard_function_keys", "Function keys of the keyboard.", {}, Integer(p, "functionKeys"));
}

void Video(Exposition& e, const Json& p) {
    e.Add("zerv_video_adapter_info", "The display adapter and its chip as the display driver describes them; always 1.",
          {{"adapter", Text(p, "adapterDescription")}, {"chip", Text(p, "chipType")}}, 1);
    e.Add("zerv_monitor_info", "The monitor as the hardware description names it; always 1.",
          {{"monitor", Text(p, "monitorDescription")}}, 1);
    e.Add("zerv_video_memory_bytes",
          "Memory of the display adapter in bytes; 4294967295 stands for 4 GiB or more, 0 for not reported.", {},
          Integer(p, "memoryBytes"));
    e.Add("zerv_video_colors", "Colours the display shows at once.", {}, Integer(p, "colorCount"));
    e.Add("zerv_video_horizontal_resolution_pixels", "Width of the display in pixels.", {},
          Integer(p, "horizontalResolutionPx"));
    e.Add("zerv_video_vertical_resolution_pixels", "Height of the display in pixels.", {},
          Integer(p, "verticalResolutionPx"));
    // The packet's sizes are in millimetres, so Thousandths yields metres: 344 becomes "0.344". It
    // returns a string, which selects the Add overload that takes the value as text.
    e.Add("zerv_video_width_meters", "Width of the display's picture in meters.", {},
          Thousandths(Integer(p, "horizontalSizeMm")));
    e.Add("zerv_video_height_meters", "Height of the display's picture in meters.", {},
          Thousandths(Integer(p, "verticalSizeMm")));
}

void Ports(Exposition& e, const Json& p) {
    e.Add("zerv_serial_ports", "Serial ports the system information library reports.", {}, Integer(p, "serialPortCount"));
    e.Add("zerv_serial_ports_found", "Serial ports found present by probing COM1 to COM16.", {},
          Integer(p, "serialPortsFound"));
    for (const Json& port : p.value("serialPorts", Json::array())) {
        const Labels labels = {{"port", Text(port, "port")}};
        // Only the exact state "available" gives 1; any other text, or no state, gives 0.
        e.Add("zerv_serial_port_available", "1 when the serial port is present and could be opened, 0 when it is in use.",
              labels, Text(port, "state") == "available" ? 1 : 0);
        // The null default makes a missing speed and a null one alike: no sample is written, where
        // Integer alone would report 0 baud.
        if (port.value("baudRate", Json(nullptr)).is_number()) {
            e.Add("zerv_serial_port_speed_baud", "Speed the serial port is set to, in baud (absent when it did not tell).",
                  labels, Integer(port, "baudRate"));
        }
    }
    e.Add("zerv_port_driver_answered", "1 when the kernel driver answered the parallel port count, else 0.", {},
          Integer(p, "driverAnswered"));
    // Without a numeric count the family is left out, so 0 here means a count of zero was really
    // given.
    if (p.value("parallelPortCount", Json(nullptr)).is_number()) {
        e.Add("zerv_parallel_ports", "Parallel ports the kernel driver reports.", {}, Integer(p, "parallelPortCount"));
    }
    e.Add("zerv_parallel_ports_found", "Parallel ports found present by probing LPT1 to LPT16.", {},
          Integer(p, "parallelPortsFound"));
    const Json available = p.value("parallelAvailable", Json::array());
    for (const Json& port : p.value("parallelPresent", Json::array())) {
        if (port.is_string()) {
            // A port counts as open when its name from parallelPresent also occurs in
            // parallelAvailable. A name only in parallelAvailable gets no sample, because the loop
            // runs over the present ports.
            const bool open = std::find(available.begin(), available.end(), port) != available.end();
            e.Add("zerv_parallel_port_available",
                  "1 when the parallel port is present and could be opened, 0 when it is in use.",
                  {{"port", port.get<std::string>()}}, open ? 1 : 0);
        }
    }
}

void Mouse(Exposition& e, const Json& p) {
    e.Add("zerv_mouse_info", "The pointing device as the system information library reports it; always 1.",
          {{"device_type", Text(p, "deviceType")},
           {"device_type_name", Text(p, "deviceTypeName")},
           {"serial_port", Text(p, "serialPort")},
           {"driver", Text(p, "driverDescription")}},
          1);
    e.Add("zerv_mouse_buttons", "Buttons of the pointing device.", {}, Integer(p, "buttons"));
    e.Add("zerv_mouse_double_click_time_seconds", "Longest time between the two clicks of a double click, in seconds.",
          {}, Thousandths(Integer(p, "doubleClickTimeMs")));
    e.Add("zerv_mouse_wheel_present", "1 when the pointing device has a wheel, else 0.", {}, Integer(p, "wheelPresent"));
    e.Add("zerv_mouse_buttons_swapped", "1 when the left and right buttons are swapped, else 0.", {},
          Integer(p, "buttonsSwapped"));
}

void Printers(Exposition& e, const Json& p) {
    const Json printers = p.value("printers", Json::array());
    // The count is the packet's own field, not the number of series below, which can be smaller
    // since repeated printers are dropped.
    e.Add("zerv_printers", "Printers installed, as the spooler's keys list them.", {}, Integer(p, "printerCount"));
    for (const Json& printer : printers) {
        e.Add("zerv_printer_info", "One installed printer with its port and driver; always 1.",
              {{"printer", Text(printer, "name")}, {"port", Text(printer, "port")}, {"driver", Text(printer, "driver")}},
              1);
    }
}

void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string PrometheusLabelValue(const std::string& text) {
    std::string out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative
        // and pass the ASCII test below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        }
        if (c == '\\' || c == '"' || c == '\n') {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed sequence of 2 to 4 bytes, no overlong form, no surrogate, nothing past U+10FFFF.
        const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length check comes before the continuation bytes are read, so a sequence cut off by
        // the end of the text is rejected without reading past it.
        bool good = length != 0 && i + length <= n;
        for (size_t k = 1; good && k < length; ++k) {
            good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (good && length >= 3) {
            const unsigned char second = static_cast<unsigned char>(text[i + 1]);
            // The second byte decides what the lead byte cannot: after E0 and F0 low values are
            // overlong forms, after ED high values are surrogates, and after F4 high values exceed
            // U+10FFFF.
            good = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second > 0x9F) && !(c == 0xF0 && second < 0x90) &&
                   !(c == 0xF4 && second > 0x8F);
        }
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            AppendReplacement(out);
            // Skipping one byte, not the whole presumed sequence, lets the next byte be judged
            // afresh: E2 followed by 'A' gives U+FFFD and then 'A', so a quote after a broken lead
            // byte is still escaped.
            ++i;
        }
    }
    return out;
}

std::string PrometheusText(const Json& report, const ExpositionExtras& extras) {
    Exposition e;
    e.Add("zerv_report_timestamp_seconds", "When gathhost took this inventory, in seconds since 1970-01-01 UTC.", {},
          extras.unixSeconds);
    const Json gatherers = report.value("gatherers", Json::array());
    for (const Json& g : gatherers) {
        const Labels labels = {{"gatherer", Text(g, "name")}};
        e.Add("zerv_gatherer_init_success", "1 when the gatherer's SING_Init succeeded, else 0.", labels,
              Integer(g, "initResult") != 0 ? 1 : 0);
        e.Add("zerv_gatherer_update_success", "1 when the gatherer's SING_Update succeeded, else 0.", labels,
              Integer(g, "updateResult") != 0 ? 1 : 0);
        e.Add("zerv_gatherer_packet_bytes", "Length of the gatherer's data packet in bytes.", labels,
              Integer(g, "packetLength"));
    }
    const Json dmi = report.value("dmi", Json::object());
    for (const Json& f : dmi.value("fillDMIInfo", Json::array())) {
        e.Add("zerv_gatherer_dmi_fill_success", "1 when the gatherer's SING_FillDMIInfo succeeded, else 0.",
              {{"gatherer", Text(f, "name")}}, Integer(f, "result") != 0 ? 1 : 0);
    }
    for (const Json& g : gatherers) {
        // A gatherer without a packet, or with a null one, still has its init, update and length
        // samples from the first loop; only its detail series are skipped.
        const Json& packet = g.contains("packet") ? g["packet"] : Json(nullptr);
        if (!packet.is_object()) {
            continue;
        }
        const std::string name = Text(g, "name");
        if (name == "Keyboard") {
            Keyboard(e, packet);
        } else if (name == "VideoSubsys") {
            Video(e, packet);
        } else if (name == "IOPorts") {
            Ports(e, packet);
        } else if (name == "MouseData") {
            Mouse(e, packet);
        } else if (name == "PrinterData") {
            Printers(e, packet);
        }
    }
    const Json bag = dmi.value("bagFile", Json::object());
    // This sample is written in every case: without a bagFile entry, Integer reads the empty
    // object as 0.
    e.Add("zerv_dmi_bag_written", "1 when the DMI publication wrote the bag file, else 0.", {},
          Integer(bag, "written"));
    // An unknown size leaves the family out, so it cannot be mistaken for an empty file.
    if (extras.bagSizeKnown) {
        e.Add("zerv_dmi_bag_size_bytes", "Size of the DMI bag file after the publication, in bytes.", {},
              static_cast<int64_t>(extras.bagSizeBytes));
    }
    return e.Text();
}
