// JSON written as it goes, in the layout of nlohmann-json's dump(2): a document of any size costs the
// memory of its largest value, not of the whole. Values inside are small Json objects, dumped in place.
#ifndef ZERV_TOOLS_BAGTOOL_JSON_STREAM_H_
#define ZERV_TOOLS_BAGTOOL_JSON_STREAM_H_

#include <cstdio>
#include <string>
#include <vector>

#include "bag_decode.h"

class JsonStream {
public:
    explicit JsonStream(FILE* out) : out_(out) {}
    // Inside an object, the member's name first; inside an array, nothing.
    JsonStream& Key(const std::string& name) {
        Separate();
        Put(Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
        Put(": ");
        keyed_ = true;
        return *this;
    }
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Value(const Json& j) {
        if (!keyed_) {
            Separate();
        }
        keyed_ = false;
        // Strings come out escaped, so every line feed of the dump is one of its own layout.
        const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
        const std::string indent(2 * open_.size(), ' ');
        size_t from = 0;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
            Put(text.substr(from, at + 1 - from));
            Put(indent);
            from = at + 1;
        }
        Put(text.substr(from));
    }
    // The end of the document.
    void Finish() { Put("\n"); }

private:
    void Separate() {
        if (open_.empty()) {
            return;
        }
        Put(open_.back() ? "\n" : ",\n");
        open_.back() = false;
        Put(std::string(2 * open_.size(), ' '));
    }
    void Open(char bracket) {
        if (!keyed_) {
            Separate();
        }
        keyed_ = false;
        std::fputc(bracket, out_);
        open_.push_back(true);
    }
    void Close(char bracket) {
        const bool empty = open_.back();
        open_.pop_back();
        if (!empty) {
            Put("\n" + std::string(2 * open_.size(), ' '));
        }
        std::fputc(bracket, out_);
    }
    void Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }

    FILE* out_;
    std::vector<bool> open_;  // per open bracket: nothing written inside it yet
    bool keyed_ = false;
};

#endif  // ZERV_TOOLS_BAGTOOL_JSON_STREAM_H_
