#include <cstdint>

#include "dmi/dmi_publication.h"
#include "text/resource_strings.h"

void PublishKeyboardGroup(BagFile* store, uint32_t keyboardType) {
    if (!store) {
        return;
    }
    // Longer than any description in the string table; a missing entry leaves the text empty.
    char description[256] = "";
    if (LoadResourceText(KeyboardDescriptionId(keyboardType), description, sizeof description) <= 0) {
        description[0] = 0;
    }
    description[sizeof description - 1] = 0;
    PublishKeyboardDescription(store, description);
}
