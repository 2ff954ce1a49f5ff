// Writes the .glb fixtures of tests/fixtures/glb with glTF-Transform, and beside each one the
// summary glTF-Transform itself reads back from the written file (expected/<name>.json): what
// glb-info must print for it. Run by tools/make_glb_fixtures.sh; the outputs are committed, so
// tests never need npm.
//
// The summary uses the game's axes: a file point (x, y, z) becomes (x, -z, y).
import { Document, NodeIO, Primitive, VertexLayout } from '@gltf-transform/core';
import { writeFileSync, mkdirSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { join } from 'node:path';

const out = process.argv[2];
mkdirSync(join(out, 'expected'), { recursive: true });

// A small RGBA PNG, stored with zlib (no image library needed).
function png(w, h, seed) {
  const crcTable = new Uint32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4); c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const raw = Buffer.alloc(h * (1 + 4 * w));
  for (let y = 0; y < h; y++) {
    raw[y * (1 + 4 * w)] = 0;
    for (let x = 0; x < w * 4; x++) raw[y * (1 + 4 * w) + 1 + x] = (seed * 37 + x * 11 + y * 5) & 255;
  }
  return new Uint8Array(Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]));
}

function texture(doc, name, w, h, seed) {
  return doc.createTexture(name).setImage(png(w, h, seed)).setMimeType('image/png');
}

function acc(doc, buffer, type, array, normalized = false) {
  return doc.createAccessor().setType(type).setArray(array).setBuffer(buffer).setNormalized(normalized);
}

// --- the fixtures ------------------------------------------------------------------------------

function basic() {
  const doc = new Document();
  const buf = doc.createBuffer();
  const mat = doc.createMaterial('painted')
    .setBaseColorTexture(texture(doc, 'albedo', 4, 2, 1))
    .setNormalTexture(texture(doc, 'normal', 2, 2, 2))
    .setBaseColorFactor([1, 0.5, 0.25, 1]);
  const prim = doc.createPrimitive()
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array([0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0.5])))
    .setAttribute('NORMAL', acc(doc, buf, 'VEC3', new Float32Array([0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1])))
    .setAttribute('TEXCOORD_0', acc(doc, buf, 'VEC2', new Float32Array([0, 0, 1, 0, 1, 1, 0, 1])))
    .setIndices(acc(doc, buf, 'SCALAR', new Uint16Array([0, 1, 2, 0, 2, 3])))
    .setMaterial(mat);
  const mesh = doc.createMesh('quad').addPrimitive(prim);
  const scene = doc.createScene().addChild(doc.createNode('root').setMesh(mesh));
  doc.getRoot().setDefaultScene(scene);
  return doc;
}

function quantized() {
  // Normalised integer attributes, u8 and u32 indices, vertex colours, tangents; separate views.
  const doc = new Document();
  const buf = doc.createBuffer();
  const a = doc.createPrimitive()
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array([0, 0, 0, 2, 0, 0, 0, 0, -2])))
    .setAttribute('TEXCOORD_0', acc(doc, buf, 'VEC2', new Uint8Array([0, 0, 255, 0, 0, 255, 0, 0]).subarray(0, 6), true))
    .setAttribute('COLOR_0', acc(doc, buf, 'VEC4', new Uint16Array([65535, 0, 0, 65535, 0, 32768, 0, 65535, 0, 0, 65535, 16384]), true))
    .setAttribute('NORMAL', acc(doc, buf, 'VEC3', new Int16Array([0, 32767, 0, 0, 32767, 0, 0, 32767, 0]), true))
    .setAttribute('TANGENT', acc(doc, buf, 'VEC4', new Float32Array([1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, -1])))
    .setIndices(acc(doc, buf, 'SCALAR', new Uint8Array([0, 1, 2])));
  const b = doc.createPrimitive()
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array([0, 1, 0, 1, 1, 0, 1, 2, 0, 0, 2, 0])))
    .setAttribute('COLOR_0', acc(doc, buf, 'VEC3', new Uint8Array([255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30]), true))
    .setIndices(acc(doc, buf, 'SCALAR', new Uint32Array([0, 1, 2, 2, 3, 0])));
  const mesh = doc.createMesh('quantized').addPrimitive(a).addPrimitive(b);
  const scene = doc.createScene().addChild(doc.createNode('q').setMesh(mesh).setTranslation([0, 0, 3]));
  doc.getRoot().setDefaultScene(scene);
  return doc;
}

function stripFan() {
  const doc = new Document();
  const buf = doc.createBuffer();
  const ring = [];
  for (let i = 0; i < 6; i++) ring.push(Math.cos(i), Math.sin(i), 0.1 * i);
  const strip = doc.createPrimitive().setMode(Primitive.Mode.TRIANGLE_STRIP)
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array(ring)));
  const fan = doc.createPrimitive().setMode(Primitive.Mode.TRIANGLE_FAN)
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array(ring.map((v) => v * 2))))
    .setIndices(acc(doc, buf, 'SCALAR', new Uint16Array([5, 4, 3, 2, 1, 0])));
  const lines = doc.createPrimitive().setMode(Primitive.Mode.LINES)
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array([0, 0, 0, 9, 9, 9])));
  const mesh = doc.createMesh('strip_fan').addPrimitive(strip).addPrimitive(fan).addPrimitive(lines);
  doc.getRoot().setDefaultScene(doc.createScene().addChild(doc.createNode().setMesh(mesh)));
  return doc;
}

function nested() {
  // Nested TRS nodes, a child given as a matrix (written by the post-process below), negative
  // scale, one mesh placed twice, several materials.
  const doc = new Document();
  const buf = doc.createBuffer();
  const red = doc.createMaterial('red').setBaseColorFactor([1, 0, 0, 1]);
  const blue = doc.createMaterial('blue').setBaseColorTexture(texture(doc, 'blue', 8, 4, 3));
  doc.createMaterial('unused');
  const pos = acc(doc, buf, 'VEC3', new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]));
  const nrm = acc(doc, buf, 'VEC3', new Float32Array([-1, -1, -1, 1, 0, 0, 0, 1, 0, 0, 0, 1]).map((v, i, a) => v / (i < 3 ? Math.sqrt(3) : 1)));
  const ia = acc(doc, buf, 'SCALAR', new Uint16Array([0, 2, 1, 0, 1, 3]));
  const ib = acc(doc, buf, 'SCALAR', new Uint16Array([0, 3, 2, 1, 2, 3]));
  const tet = doc.createMesh('tetra')
    .addPrimitive(doc.createPrimitive().setAttribute('POSITION', pos).setAttribute('NORMAL', nrm).setIndices(ia).setMaterial(red))
    .addPrimitive(doc.createPrimitive().setAttribute('POSITION', pos).setAttribute('NORMAL', nrm).setIndices(ib).setMaterial(blue));
  const root = doc.createNode('root').setTranslation([1, 2, 3]).setRotation([0, Math.SQRT1_2, 0, Math.SQRT1_2]);
  const child = doc.createNode('child_matrix').setTranslation([0, 1, 0]).setScale([2, 2, 2]).setMesh(tet);
  const mirror = doc.createNode('mirror').setScale([-1, 1, 1]).setTranslation([5, 0, 0]).setMesh(tet);
  const deep = doc.createNode('deep').setRotation([0.5, 0.5, 0.5, 0.5]).setMesh(tet);
  root.addChild(child);
  child.addChild(mirror);
  mirror.addChild(deep);
  doc.getRoot().setDefaultScene(doc.createScene().addChild(root));
  return doc;
}

function skinned() {
  const doc = new Document();
  const buf = doc.createBuffer();
  const j0 = doc.createNode('hip').setTranslation([0, 1, 0]);
  const j1 = doc.createNode().setTranslation([0, 1, 0]);  // no name: "joint_1"
  j0.addChild(j1);
  const ibm = acc(doc, buf, 'MAT4', new Float32Array([
    1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1,
    1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 0, 1]));
  const skin = doc.createSkin('rig').addJoint(j0).addJoint(j1).setInverseBindMatrices(ibm);
  const prim = doc.createPrimitive()
    .setAttribute('POSITION', acc(doc, buf, 'VEC3', new Float32Array([0, 0, 0, 1, 1, 0, 0, 2, 0])))
    .setAttribute('JOINTS_0', acc(doc, buf, 'VEC4', new Uint8Array([0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0])))
    .setAttribute('WEIGHTS_0', acc(doc, buf, 'VEC4', new Float32Array([1, 0, 0, 0, 0.5, 0.5, 0, 0, 1, 0, 0, 0])));
  const mesh = doc.createMesh('skinned').addPrimitive(prim);
  const body = doc.createNode('body').setMesh(mesh).setSkin(skin).setTranslation([100, 0, 0]);
  doc.getRoot().setDefaultScene(doc.createScene().addChild(j0).addChild(body));
  return doc;
}

// --- post-processing of the written bytes --------------------------------------------------------

function splitGlb(bytes) {
  const b = Buffer.from(bytes);
  const jsonLen = b.readUInt32LE(12);
  const json = JSON.parse(b.subarray(20, 20 + jsonLen).toString('utf8'));
  const bin = b.subarray(20 + jsonLen + 8, 20 + jsonLen + 8 + b.readUInt32LE(20 + jsonLen));
  return { json, bin };
}

function joinGlb(json, bin) {
  let text = Buffer.from(JSON.stringify(json), 'utf8');
  const pad = (4 - (text.length % 4)) % 4;
  text = Buffer.concat([text, Buffer.alloc(pad, 0x20)]);
  const parts = [Buffer.alloc(12), Buffer.alloc(8), text];
  parts[1].writeUInt32LE(text.length, 0); parts[1].writeUInt32LE(0x4e4f534a, 4);
  if (bin) {
    const h = Buffer.alloc(8); h.writeUInt32LE(bin.length, 0); h.writeUInt32LE(0x004e4942, 4);
    parts.push(h, bin);
  }
  const total = parts.reduce((n, p) => n + p.length, 0);
  parts[0].writeUInt32LE(0x46546c67, 0); parts[0].writeUInt32LE(2, 4); parts[0].writeUInt32LE(total, 8);
  return new Uint8Array(Buffer.concat(parts));
}

// The node named child_matrix as a "matrix" instead of TRS (glTF-Transform writes TRS).
function trsToMatrix(bytes, nodeName) {
  const { json, bin } = splitGlb(bytes);
  for (const n of json.nodes) {
    if (n.name !== nodeName) continue;
    const t = n.translation || [0, 0, 0], s = n.scale || [1, 1, 1];
    // No rotation on this node: diag(s) with translation.
    n.matrix = [s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, t[0], t[1], t[2], 1];
    delete n.translation; delete n.scale; delete n.rotation;
  }
  return joinGlb(json, bin);
}

// --- the summary glTF-Transform reads back -------------------------------------------------------

function mulPoint(m, p) {
  return [0, 1, 2].map((r) => m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r]);
}

function imageInfo(texture) {
  if (!texture) return undefined;
  const size = texture.getSize();
  return { width: size[0], height: size[1], bytes: texture.getImage().byteLength };
}

async function summary(io, bytes) {
  const doc = await io.readBinary(bytes);
  const root = doc.getRoot();
  const scene = root.getDefaultScene() || root.listScenes()[0];
  let vertices = 0, triangles = 0, indexCount = 0;
  const lo = [Infinity, Infinity, Infinity], hi = [-Infinity, -Infinity, -Infinity];
  const ranges = [];
  const visit = (node) => {
    const mesh = node.getMesh();
    if (mesh) {
      const world = node.getSkin() ? [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1] : node.getWorldMatrix();
      const first = indexCount;
      for (const prim of mesh.listPrimitives()) {
        const mode = prim.getMode();
        if (mode < 4 || mode > 6) continue;
        const pos = prim.getAttribute('POSITION');
        const n = prim.getIndices() ? prim.getIndices().getCount() : pos.getCount();
        const t = mode === 4 ? Math.floor(n / 3) : Math.max(n - 2, 0);
        for (let i = 0; i < pos.getCount(); i++) {
          const w = mulPoint(world, pos.getElement(i, []));
          const g = [w[0], -w[2], w[1]];
          for (let k = 0; k < 3; k++) { lo[k] = Math.min(lo[k], g[k]); hi[k] = Math.max(hi[k], g[k]); }
        }
        vertices += pos.getCount();
        triangles += t;
        indexCount += 3 * t;
      }
      if (indexCount > first) ranges.push({ name: mesh.getName(), start: first, count: indexCount - first });
    }
    for (const c of node.listChildren()) visit(c);
  };
  for (const n of scene.listChildren()) visit(n);
  const materials = root.listMaterials().map((m) => {
    const e = { name: m.getName() };
    const bc = imageInfo(m.getBaseColorTexture());
    const nt = imageInfo(m.getNormalTexture());
    if (bc) e.base_color_image = bc;
    if (nt) e.normal_image = nt;
    return e;
  });
  const skins = root.listSkins();
  return {
    vertex_count: vertices,
    triangle_count: triangles,
    bounds: { min: lo, max: hi },
    mesh_ranges: ranges,
    materials,
    skin_joint_count: skins.length ? skins[0].listJoints().length : 0,
  };
}

// --- writing -------------------------------------------------------------------------------------

const interleaved = new NodeIO().setVertexLayout(VertexLayout.INTERLEAVED);
const separate = new NodeIO().setVertexLayout(VertexLayout.SEPARATE);

const good = {
  basic: await interleaved.writeBinary(basic()),
  quantized: await separate.writeBinary(quantized()),
  strip_fan: await interleaved.writeBinary(stripFan()),
  nested: trsToMatrix(await interleaved.writeBinary(nested()), 'child_matrix'),
  skinned: await separate.writeBinary(skinned()),
};

for (const [name, bytes] of Object.entries(good)) {
  writeFileSync(join(out, `${name}.glb`), bytes);
  writeFileSync(join(out, 'expected', `${name}.json`), JSON.stringify(await summary(separate, bytes), null, 1) + '\n');
}

// Files the reader must refuse, each with the message it must give.
const bad = {};
{
  const b = Buffer.from(good.basic);
  bad.bad_truncated = [new Uint8Array(b.subarray(0, b.length - 7)), 'GLB data is truncated'];
  const m = Buffer.from(good.basic); m.write('gltf', 0, 'ascii');
  bad.bad_magic = [new Uint8Array(m), "invalid GLB magic (expected 'glTF')"];
  const { json, bin } = splitGlb(good.basic);
  const draco = structuredClone(json);
  draco.extensionsUsed = ['KHR_draco_mesh_compression'];
  draco.extensionsRequired = ['KHR_draco_mesh_compression'];
  bad.bad_draco_required = [joinGlb(draco, bin), 'invalid glTF accessor or bufferView'];
  const second = structuredClone(json);
  second.buffers.push({ byteLength: bin.length, uri: 'other.bin' });
  second.bufferViews[second.accessors[second.meshes[0].primitives[0].attributes.POSITION].bufferView].buffer = 1;
  bad.bad_second_buffer = [joinGlb(second, bin), 'invalid glTF accessor or bufferView'];
  const expo = structuredClone(json);
  expo.nodes = [];
  for (let i = 0; i < 48; i++) expo.nodes.push({ children: [i + 1, i + 1] });
  expo.nodes.push({ mesh: 0 });
  expo.scenes = [{ nodes: [0] }];
  expo.scene = 0;
  bad.bad_exponential = [joinGlb(expo, bin), 'GLB scene is too large (too many mesh placements, primitives, vertices or indices)'];
  const nobin = structuredClone(json);
  bad.bad_missing_bin = [joinGlb(nobin, null), 'GLB is missing the BIN chunk'];
}
for (const [name, [bytes, message]] of Object.entries(bad)) {
  writeFileSync(join(out, `${name}.glb`), bytes);
  writeFileSync(join(out, 'expected', `${name}.json`), JSON.stringify({ error: message }) + '\n');
}
console.log(`wrote ${Object.keys(good).length + Object.keys(bad).length} fixtures to ${out}`);
