// The report in the Prometheus text exposition format (version 0.0.4), for a node exporter's textfile
// collector: info series for the facts that are text, gauges in base units for the quantities.
#pragma once

#include <cstdint>
#include <string>

#include "packet_fields.h"

// What the exposition says beside the report, which has no field for it (the report's schema is fixed).
struct ExpositionExtras {
    int64_t unixSeconds = 0;
    bool bagSizeKnown = false;
    uint64_t bagSizeBytes = 0;
};

// report as gathhost builds it for --json; every text in it is UTF-8 already, and whatever is not is
// passed on with U+FFFD in place of the bytes that do not decode.
std::string PrometheusText(const Json& report, const ExpositionExtras& extras);

// A label value as the format writes it between its double quotes: backslash, double quote and line
// feed escaped, invalid UTF-8 replaced.
std::string PrometheusLabelValue(const std::string& text);
