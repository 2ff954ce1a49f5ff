/*
 * Builds the material list of a glTF document, with names, base colour factors and the still
 * encoded bytes of the base colour and normal images. A texture reference is followed through
 * "textures" to an entry of "images", whose bytes come from the binary chunk or from a base64 data
 * URI. read_materials keeps an ImageCache for the length of one call, so materials that use the
 * same image share one read. A broken reference or image costs only that image: the material is
 * still produced.
 */
#include "quarn/glb/materials.h"

namespace quarn {

using namespace base;

// Splits at the first comma, which is dropped: "image/png;base64,AAAA" gives "image/png;base64"
// and "AAAA". Without a comma there is no payload and the result is none.
Option<DataUriParts> split_data_uri(Str rest) {
    isize comma = rest.find(',');
    if (comma < 0) return None;
    return DataUriParts{rest.sub(0, usize(comma)), rest.sub(usize(comma) + 1)};
}

// Collects six bits per character and emits a byte whenever eight are there. White space is
// skipped, the first '=' ends the decoding, and any other character outside the alphabet makes the
// whole result none.
Option<Vec<u8>> base64_decode(Str text) {
    Vec<u8> out;
    out.reserve(text.len / 4 * 3);
    u32 acc = 0;
    u32 bits = 0;
    for (char ch : text) {
        u32 v;
        if (ch >= 'A' && ch <= 'Z') v = u32(ch - 'A');
        else if (ch >= 'a' && ch <= 'z') v = u32(ch - 'a') + 26;
        else if (ch >= '0' && ch <= '9') v = u32(ch - '0') + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
        else if (ch == '=') break;
        else return None;
        acc = (acc << 6) | v;
        bits += 6;
        // For "TWFu", 'T' is 19 and 'W' is 22, so acc is 19 * 64 + 22 = 1238 with 12 bits. The
        // upper eight give 77, the letter 'M', and the lower four stay for the next byte.
        if (bits >= 8) {
            bits -= 8;
            out.push(u8(acc >> bits));
            // Clears the bits already emitted, so acc stays small however long the text is. Bits
            // still waiting at the end do not fill a byte and are dropped.
            acc &= (u32(1) << bits) - 1;
        }
    }
    return out;
}

namespace {

// The source image a textureInfo ({"index": texture}) points to: its index in "images".
Option<u64> texture_source(const JsonValue& root, const JsonValue* texture_info) {
    if (!texture_info) return None;
    Option<u64> tex = json_index(json_get(texture_info, "index"));
    const JsonValue* texture = tex ? json_at(json_get(root, "textures"), *tex) : nullptr;
    if (!texture) return None;
    Option<u64> src = json_index(json_get(texture, "source"));
    // Only an index that exists in "images" is returned; ImageCache relies on this when it indexes
    // its arrays without a check.
    if (!src || !json_at(json_get(root, "images"), *src)) return None;
    return src;
}

Option<GlbImage> read_image(const JsonValue& root, Option<Bytes> bin, const JsonValue* image) {
    const JsonValue* mime = json_get(image, "mimeType");
    Option<u64> view_index = json_index(json_get(image, "bufferView"));
    // A usable bufferView index decides the source: if that view then turns out to be bad the
    // result is none, and "uri" is not tried.
    if (view_index) {
        const JsonValue* view = json_at(json_get(root, "bufferViews"), *view_index);
        if (!bin || !view) return None;
        // Only buffer 0 is inside the file.
        const JsonValue* buffer = json_get(view, "buffer");
        // A missing "buffer" is taken as 0, but one that is present and not a usable index becomes
        // 1 and is refused.
        if (buffer && json_index(buffer).value_or(1) != 0) return None;
        u64 offset = json_index(json_get(view, "byteOffset")).value_or(0);
        Option<u64> length = json_index(json_get(view, "byteLength"));
        u64 end;
        // The sum is tested for overflow before it is compared: an offset of 2^64 - 1 with length
        // 2 would wrap to 1 and seem to fit. Once past this test, both numbers are within the
        // chunk's size.
        if (!length || __builtin_add_overflow(offset, *length, &end) || end > bin->len) return None;
        GlbImage img;
        img.mime = mime && mime->is_string() ? String(mime->as_string()) : String("application/octet-stream");
        img.bytes = SharedBytes(Vec<u8>::from(bin->sub(usize(offset), usize(*length))));
        return img;
    }

    const JsonValue* uri = json_get(image, "uri");
    if (!uri || !uri->is_string()) return None;
    Str u = uri->as_string();
    // Only data URIs are read; a path to a separate image file gives none.
    if (u.len <= 4 || !u.starts_with("data:")) return None;
    Option<DataUriParts> parts = split_data_uri(u.sub(5));
    if (!parts || parts->header.len <= 6 || !parts->header.ends_with(";base64")) return None;
    Option<Vec<u8>> bytes = base64_decode(parts->payload);
    if (!bytes) return None;
    GlbImage img;
    // Cuts the seven characters of ";base64" that were checked above, so "image/png;base64" leaves
    // "image/png".
    img.mime = String(parts->header.sub(0, parts->header.len - 7));
    img.bytes = SharedBytes(move(*bytes));
    return img;
}

// Each image of the file read at most once; materials get copies that share its bytes.
struct ImageCache {
    const JsonValue& root;
    Option<Bytes> bin;
    // Stays empty until the first texture that resolves, then has the same length as `images`.
    // State 2 remembers a failure, so an unreadable image used by many materials is tried only
    // once.
    Vec<u8> state;  // per image: 0 not read yet, 1 read, 2 unreadable
    Vec<GlbImage> images;

    Option<GlbImage> get(const JsonValue* texture_info) {
        Option<u64> src = texture_source(root, texture_info);
        if (!src) return None;
        usize i = usize(*src);
        if (state.is_empty()) {
            usize n = json_len(json_get(root, "images"));
            state.resize(n);
            images.resize(n);
        }
        if (state[i] == 0) {
            Option<GlbImage> img = read_image(root, bin, json_at(json_get(root, "images"), *src));
            state[i] = img ? 1 : 2;
            if (img) images[i] = move(*img);
        }
        if (state[i] != 1) return None;
        return GlbImage{images[i].mime, images[i].bytes};
    }
};

}  // namespace

// Reads one image without a cache, so repeated calls for the same texture repeat the read and any
// base64 decoding.
Option<GlbImage> read_texture_image(const JsonValue& root, Option<Bytes> bin, const JsonValue* texture_info) {
    Option<u64> src = texture_source(root, texture_info);
    if (!src) return None;
    return read_image(root, bin, json_at(json_get(root, "images"), *src));
}

Vec<GlbMaterial> read_materials(const JsonValue& root, Option<Bytes> bin) {
    Vec<GlbMaterial> out;
    ImageCache cache{root, bin, {}, {}};
    const JsonValue* list = json_get(root, "materials");
    // Every entry yields one material, even when nothing in it can be read, so positions in the
    // result match the indices in the file's "materials".
    for (const JsonValue& m : list ? list->items() : CSpan<JsonValue>()) {
        GlbMaterial mat;
        const JsonValue* name = json_get(m, "name");
        if (name && name->is_string()) mat.name = String(name->as_string());
        const JsonValue* pbr = json_get(m, "pbrMetallicRoughness");
        const JsonValue* sg = json_get(json_get(m, "extensions"), "KHR_materials_pbrSpecularGlossiness");
        static const f32 kWhite[4] = {1, 1, 1, 1};
        const JsonValue* factor = json_get(pbr, "baseColorFactor");
        // The diffuse factor counts only when baseColorFactor is absent. One that is present but
        // malformed still wins and gives white.
        json_vec4_or(factor ? factor : json_get(sg, "diffuseFactor"), kWhite, mat.base_color_factor.v);
        mat.base_color_image = cache.get(json_get(pbr, "baseColorTexture"));
        // Unlike the factor, the image also falls back when the base colour texture is present but
        // could not be read.
        if (!mat.base_color_image) mat.base_color_image = cache.get(json_get(sg, "diffuseTexture"));
        mat.normal_image = cache.get(json_get(m, "normalTexture"));
        out.push(move(mat));
    }
    return out;
}

}  // namespace quarn
