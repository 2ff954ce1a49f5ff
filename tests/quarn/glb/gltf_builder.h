// Builds small .glb files for tests: binary data appended to one BIN chunk with bufferViews and
// accessors described as JSON text; the test writes the rest of the document itself.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/span.h"

namespace gltf_test {

// Turns a JSON text and a block of binary data into the bytes of a .glb file. Builder collects
// values in one buffer together with the JSON text of their views and accessors, each known by its
// place in its list; json() wraps these around the test's body, and glb() passes the result to
// glb_bytes for the header and chunks. Data must be added before json() or glb(), since both
// describe what is there at that moment. Ranges and syntax go unchecked, so that tests can write
// malformed files.
inline std::vector<uint8_t> glb_bytes(const std::string& json, const std::vector<uint8_t>* bin) {
    std::vector<uint8_t> out(12);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto chunk = [&](uint32_t type, const uint8_t* p, size_t n, uint8_t pad) {
        // Rounds up to a multiple of 4: 36 stays 36 and 37 becomes 40. The chunk header states the
        // padded length.
        size_t padded = (n + 3) & ~size_t(3);
        size_t h = out.size();
        out.resize(h + 8 + padded, pad);
        put32(h, uint32_t(padded));
        put32(h + 4, type);
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (n) std::memcpy(out.data() + h + 8, p, n);
    };
    chunk(0x4E4F534A, reinterpret_cast<const uint8_t*>(json.data()), json.size(), ' ');
    // A null bin leaves the chunk out, while an empty vector still writes one of length 0.
    if (bin) chunk(0x004E4942, bin->data(), bin->size(), 0);
    put32(0, 0x46546C67);
    put32(4, 2);
    put32(8, uint32_t(out.size()));
    return out;
}

class Builder {
public:
    // A bufferView over `bytes` (4-byte aligned in the BIN chunk); answers its index.
    int view(const void* data, size_t n, int stride = 0) {
        while (bin_.size() % 4) bin_.push_back(0);
        // Read after the padding loop: behind 6 bytes of u16 data the next view starts at 8.
        size_t at = bin_.size();
        bin_.resize(at + n);
        std::memcpy(bin_.data() + at, data, n);
        std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(at) + ",\"byteLength\":" + std::to_string(n);
        // A stride of 0 leaves the member out, which in glTF means tightly packed.
        if (stride) v += ",\"byteStride\":" + std::to_string(stride);
        views_.push_back(v + "}");
        return int(views_.size() - 1);
    }
    // count is in elements, not components, and extra must start with a comma.
    int accessor(int view, int component_type, size_t count, const char* type, const std::string& extra = "") {
        std::string a = "{\"bufferView\":" + std::to_string(view) + ",\"componentType\":" +
                        std::to_string(component_type) + ",\"count\":" + std::to_string(count) +
                        ",\"type\":\"" + type + "\"" + extra + "}";
        accessors_.push_back(a);
        return int(accessors_.size() - 1);
    }
    // An accessor written raw (for malformed ones).
    int raw_accessor(const std::string& json) {
        accessors_.push_back(json);
        return int(accessors_.size() - 1);
    }
    // Stores no bytes; a test that wants data behind the view fills bin() itself.
    int raw_view(const std::string& json) {
        views_.push_back(json);
        return int(views_.size() - 1);
    }
    // component_type has to match T by hand. 12 floats with per_element 4 give a count of 3.
    template <class T>
    int data(const std::vector<T>& v, int component_type, const char* type, size_t per_element,
             const std::string& extra = "") {
        int bv = view(v.data(), v.size() * sizeof(T));
        return accessor(bv, component_type, v.size() / per_element, type, extra);
    }
    int vec3(const std::vector<float>& v) { return data(v, 5126, "VEC3", 3); }
    int vec2(const std::vector<float>& v) { return data(v, 5126, "VEC2", 2); }
    int vec4(const std::vector<float>& v) { return data(v, 5126, "VEC4", 4); }
    int u16(const std::vector<uint16_t>& v) { return data(v, 5123, "SCALAR", 1); }
    int u32(const std::vector<uint32_t>& v) { return data(v, 5125, "SCALAR", 1); }

    // The document: `body` holds the members the test writes (meshes, nodes, scenes, ...).
    std::string json(const std::string& body) const {
        std::string j = "{\"asset\":{\"version\":\"2.0\"}";
        if (!body.empty()) j += "," + body;
        j += ",\"buffers\":[{\"byteLength\":" + std::to_string(bin_.size()) + "}]";
        j += ",\"bufferViews\":[" + join(views_) + "]";
        j += ",\"accessors\":[" + join(accessors_) + "]}";
        return j;
    }
    std::vector<uint8_t> glb(const std::string& body) const { return glb_bytes(json(body), &bin_); }
    std::vector<uint8_t>& bin() { return bin_; }

private:
    static std::string join(const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
        return s;
    }
    std::vector<uint8_t> bin_;
    std::vector<std::string> views_, accessors_;
};

// Only a view: the vector must outlive it and keep its size.
inline base::Bytes bytes_of(const std::vector<uint8_t>& v) { return base::Bytes(v.data(), v.size()); }

}  // namespace gltf_test
