// Materials of a .glb file and their encoded images, from a bufferView of the BIN chunk or from a
// base64 data: URI. Faults never fail the read: the image is simply absent.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/vec.h"
#include "quarn/glb/json.h"
#include "quarn/glb/model.h"

namespace quarn {

// One GlbMaterial per entry of "materials", in order.
base::Vec<GlbMaterial> read_materials(const JsonValue& root, base::Option<base::Bytes> bin);

// The image a textureInfo ({"index": texture}) points to; none for every fault.
base::Option<GlbImage> read_texture_image(const JsonValue& root, base::Option<base::Bytes> bin,
                                          const JsonValue* texture_info);

struct DataUriParts {
    base::Str header;   // before the first comma
    base::Str payload;  // after it
};
// The text after "data:", split at its first comma; none without a comma.
base::Option<DataUriParts> split_data_uri(base::Str rest);

// Standard base64: white space skipped, the first '=' ends the input, any other byte outside the
// alphabet fails; bits left over at the end are dropped.
base::Option<base::Vec<base::u8>> base64_decode(base::Str text);

}  // namespace quarn
