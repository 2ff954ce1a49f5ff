/*
 * Builds PE images and a loader list in test memory, then checks how the runtime finds code
 * through them: a module by name, an export inside it, and forwarders that lead on to another
 * module. The remaining tests cover the game's import cells, the once-filled table of Win32
 * functions, the cache word, and the question whether an address lies in executable code. An image
 * is filled first and built afterwards, and the addresses handed out while filling are what the
 * lookups must return. Lookups by module name need the loader installed beforehand. QUARN_LINK and
 * the filled table are process-wide, so a test that changes them has to put them back or forget
 * them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_windows.h"
#include "quarn-rt/win32.h"
#include "support/test_host.h"

using namespace quarn_rt;
using fake_windows::GameImports;
using fake_windows::Image;
using fake_windows::Loader;

namespace {

// The Windows x64 convention is spelled out because tests also compile where the default
// convention differs; a caller must use a pointer type with the same attribute. The answer 7 lets
// a test show that a resolved address can really be called.
__attribute__((ms_abi)) int real_fn() { return 7; }

class Win32 : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
    }
    void TearDown() override { fake_windows::forget_all(); }
};

}  // namespace

// A forwarder is split at its last dot: "ntdll.DLL.RealFn" means RealFn in "ntdll.DLL". A module
// part without an extension, as in "NTDLL.RealFn", still finds the loaded "ntdll.dll", and case
// does not matter.
TEST_F(Win32, ExportLookupByNameAndForwarders) {
    Image ntdll, lib;
    uint64_t real = ntdll.export_fn("RealFn", (void*)&real_fn);
    ntdll.build();
    // A longer name first: "Alpha" must not match "AlphaBeta".
    uint64_t alpha_beta = lib.export_fn("AlphaBeta", (void*)&real_fn);
    // Sits between the two names, so finding Alpha shows that the search goes on past this entry.
    lib.null_name();
    uint64_t alpha = lib.export_fn("Alpha", (void*)&real_fn);
    lib.export_forward("ToNtdll", "NTDLL.RealFn");
    lib.export_forward("ToNtdllDll", "ntdll.DLL.RealFn");
    lib.export_forward("ToApiSet", "api-ms-win-core-file-l1-1-0.RealFn");
    lib.export_forward("ByOrdinal", "NTDLL.#12");
    lib.export_forward("NoModule", ".RealFn");
    lib.export_forward("NoFunction", "NTDLL.");
    // The literal is in two pieces because a hex escape takes in every hex digit after it, and the
    // D of DLL is one.
    lib.export_forward("BadUtf8", "NT\xff" "DLL.RealFn");
    lib.export_rva("ZeroOffset", 0);
    // The name is found, but ordinal 50 lies far past the functions added here, so there is no
    // address to answer with.
    lib.export_rva("OrdinalPastEnd", 0x4000, 50);
    lib.build();
    Loader loader;
    loader.add(u"ntdll.dll", ntdll.base());
    loader.add(u"lib.dll", lib.base());
    loader.install();

    EXPECT_EQ(module_export(lib.base(), "Alpha", 0).value_or(0), alpha);
    EXPECT_EQ(module_export(lib.base(), "AlphaBeta", 0).value_or(0), alpha_beta);
    EXPECT_FALSE(module_export(lib.base(), "Alph", 0));
    EXPECT_EQ(module_export(lib.base(), "ToNtdll", 0).value_or(0), real);
    EXPECT_EQ(module_export(lib.base(), "ToNtdllDll", 0).value_or(0), real);
    // Matching addresses do not prove the result is callable, so the forwarded one is called as
    // well.
    EXPECT_EQ(fn_at<int(__attribute__((ms_abi))*)()>(*module_export(lib.base(), "ToNtdll", 0))(), 7);
    for (const char* none : {"ToApiSet", "ByOrdinal", "NoModule", "NoFunction", "BadUtf8", "ZeroOffset",
                             "OrdinalPastEnd", "Missing", ""})
        EXPECT_FALSE(module_export(lib.base(), none, 0)) << none;
    EXPECT_EQ(module_function("LIB.DLL", "Alpha").value_or(0), alpha);
    EXPECT_FALSE(module_function("other.dll", "Alpha"));
}

// The last argument of module_export counts the forwarders already followed. From H1 the path is
// H2, H3, H4, H5, which is four hops and allowed; from H0 it is five and refused.
TEST_F(Win32, FourForwardersAreFollowedAndFiveRefused) {
    Image chain;
    chain.export_forward("H0", "chain.H1");
    chain.export_forward("H1", "CHAIN.H2");
    chain.export_forward("H2", "chain.dll.H3");
    chain.export_forward("H3", "Chain.H4");
    chain.export_forward("H4", "chain.H5");
    uint64_t end = chain.export_fn("H5", (void*)&real_fn);
    chain.build();
    Loader loader;
    loader.add(u"chain.dll", chain.base());
    loader.install();
    EXPECT_EQ(module_export(chain.base(), "H1", 0).value_or(0), end);
    EXPECT_FALSE(module_export(chain.base(), "H0", 0));
    // H5 needs no hop at all, yet a count of 5 is refused: the limit applies to the count passed
    // in, not just to forwarders met on the way.
    EXPECT_FALSE(module_export(chain.base(), "H5", 5));
}

TEST_F(Win32, ImagesWithBadHeadersAreRefused) {
    // Every call makes a new image and damages it after build(), so the cases cannot influence one
    // another.
    auto lookup = [](void (*spoil)(Image&)) {
        Image im;
        im.export_fn("F", (void*)&real_fn);
        im.build();
        spoil(im);
        return module_export(im.base(), "F", 0).is_some();
    };
    // The undamaged image must resolve; otherwise the refusals below would prove nothing.
    EXPECT_TRUE(lookup([](Image&) {}));
    EXPECT_FALSE(lookup([](Image& im) { im.data()[1] = 'X'; }));                      // not MZ
    // The PE signature starts at 0x80, so its third byte is at 0x82. The optional header begins
    // after the 4-byte signature and the 20-byte file header, at 0x98, and the next cases count
    // from there.
    EXPECT_FALSE(lookup([](Image& im) { im.data()[0x82] = 1; }));                     // not PE\0\0
    EXPECT_FALSE(lookup([](Image& im) { im.data()[0x98] = 0x0B; im.data()[0x99] = 1; }));  // PE32
    EXPECT_FALSE(lookup([](Image& im) { std::memset(im.data() + 0x98 + 0x6C, 0, 4); }));   // no directories
    EXPECT_FALSE(lookup([](Image& im) { std::memset(im.data() + 0x98 + 0x74, 0, 4); }));   // export size 0
    EXPECT_FALSE(lookup([](Image& im) { std::memset(im.data() + Image::DIR + 0x24, 0, 4); }));  // no ordinals
    EXPECT_FALSE(module_export(0, "F", 0));
}

TEST_F(Win32, LoaderWalk) {
    Image a, b;
    Loader loader;
    loader.add(u"standin.exe", 0x140000000);
    loader.add(u"k\u00e9rnel.dll", 0x1000);     // a unit above 127 never matches
    loader.add(u"gone.dll", 0);                // no DllBase: skipped
    // The same name a second time, now with a base: answering 0x3000 shows that the walk continues
    // after an entry it skips.
    loader.add(u"GONE.DLL", 0x3000);
    loader.add(u"KERNEL32.DLL", a.base());
    loader.add(u"kernel32.dl", 0x4000);        // wrong length
    loader.install();
    EXPECT_EQ(module_base("kernel32.dll").value_or(0), a.base());
    EXPECT_EQ(module_base("Kernel32.Dll").value_or(0), a.base());
    // The byte 0xE9 has the same number as the unit in the list, so equal numbers are not enough;
    // only ASCII can match.
    EXPECT_FALSE(module_base("k\xe9rnel.dll"));
    EXPECT_EQ(module_base("gone.dll").value_or(0), 0x3000u);
    EXPECT_FALSE(module_base("kernel32"));
    EXPECT_FALSE(module_base("user32.dll"));
    EXPECT_FALSE(module_base(""));
    EXPECT_FALSE(module_base_in(0, "kernel32.dll"));

    // A list that loops without coming back to its head ends after 4096 steps.
    loader.make_loop();
    EXPECT_FALSE(module_base("user32.dll"));
    // Entries reached before the step limit are still found, even in a looping list.
    EXPECT_EQ(module_base("gone.dll").value_or(0), 0x3000u);
}

TEST_F(Win32, GameImportThroughTheTableOrTheBuiltInCells) {
    {
        GameImports g;
        g.set("MoveFileExW", (void*)&real_fn);
        g.set("VirtualQueryEx", (void*)&real_fn);
        g.set("DeleteFileW", nullptr);  // a slot whose cell holds 0
        QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP;
        EXPECT_EQ(game_import("MoveFileExW").value_or(0), uint64_t(&real_fn));
        EXPECT_EQ(game_import("VirtualQueryEx").value_or(0), uint64_t(&real_fn));
        EXPECT_FALSE(game_import("DeleteFileW"));
        EXPECT_FALSE(game_import("AddVectoredExceptionHandler"));
        // A name has to match as a whole: this one is MoveFileExW without its last letter.
        EXPECT_FALSE(game_import("MoveFileEx"));
        // A slot of 0 gives none even on the measured build: the built-in rows serve only without a table.
        g.clear_slot(3);
        EXPECT_FALSE(game_import("MoveFileExW"));
        // Not available while the link record is not valid.
        g.set("MoveFileExW", (void*)&real_fn);
        QUARN_LINK.host_ready = 0;
        EXPECT_FALSE(game_import("MoveFileExW"));
        QUARN_LINK.host_ready = 1;
    }
    // Without a table: the measured build's built-in cells.
    size_t size = 0x6794000;
    // The buffer stands for the whole game image and must reach past the highest cell used: the
    // one at 0x6793D88 ends at 0x6793D90, below 0x6794000.
    uint8_t* game = static_cast<uint8_t*>(std::calloc(size, 1));
    QUARN_LINK.game_base = reinterpret_cast<uint64_t>(game);
    for (const ImportSlot& row : IMPORT_SLOT_NAMES) {
        // Each cell gets a number made from its own offset, for example 0x6794D88 at 0x6793D88, so
        // reading the wrong row shows up as a wrong value.
        uint64_t v = 0x1000 + row.cell_offset;
        std::memcpy(game + row.cell_offset, &v, 8);
    }
    QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP;
    for (const ImportSlot& row : IMPORT_SLOT_NAMES)
        EXPECT_EQ(game_import(row.function).value_or(0), 0x1000u + row.cell_offset);
    EXPECT_EQ(IMPORT_SLOT_NAMES[3].cell_offset, 0x6793D88u);
    // The built-in offsets hold for one build only, so a timestamp that is off by one must turn
    // them off although the cells are still filled.
    QUARN_LINK.game_timestamp = MEASURED_GAME_TIMESTAMP + 1;
    EXPECT_FALSE(game_import("MoveFileExW"));
    std::free(game);
    // QUARN_LINK outlives this test and would otherwise keep the address of the freed buffer.
    QUARN_LINK.game_base = 0;
    QUARN_LINK.game_timestamp = 0;
}

TEST_F(Win32, TableOfThirteen) {
    Image kernelbase, kernel32, user32;
    // Expected addresses in table order: 0 to 5 come from kernelbase, 6 from kernel32, and 7 to 12
    // from user32.
    uint64_t want[WIN32_TABLE_COUNT];
    for (size_t i = 0; i < 7; i++) {
        // GetEnvironmentVariableW only in kernel32: export_kernel falls back to it.
        Image& from = i == 6 ? kernel32 : kernelbase;
        want[i] = from.export_fn(std::string(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len), (void*)&real_fn);
    }
    for (size_t i = 7; i < WIN32_TABLE_COUNT; i++)
        want[i] = user32.export_fn(std::string(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len), (void*)&real_fn);
    kernelbase.build();
    kernel32.build();
    user32.build();
    {
        // Without user32.dll: unavailable, and it stays so when the module appears later.
        Loader loader;
        loader.add(u"KERNELBASE.dll", kernelbase.base());
        loader.add(u"KERNEL32.DLL", kernel32.base());
        loader.install();
        EXPECT_EQ(win32_table(), nullptr);
        // State 3 is a failure that is remembered: the next call answers null without using the
        // module added in between. State 2, further down, is a filled table.
        EXPECT_EQ(win32_table_state(), 3);
        loader.add(u"USER32.dll", user32.base());
        EXPECT_EQ(win32_table(), nullptr);
    }
    // Without this the remembered failure would also decide the second half of the test.
    win32_table_forget();
    Loader loader;
    loader.add(u"KERNELBASE.dll", kernelbase.base());
    loader.add(u"KERNEL32.DLL", kernel32.base());
    loader.add(u"USER32.dll", user32.base());
    loader.install();
    EXPECT_EQ(export_kernel("GetEnvironmentVariableW").value_or(0), want[6]);
    const Win32Table* t = win32_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(win32_table_state(), 2);
    uint64_t got[WIN32_TABLE_COUNT];
    // Reads the table as plain 8-byte words, so its fields have to stay in the order of
    // WIN32_TABLE_NAMES.
    std::memcpy(got, t, sizeof got);
    for (size_t i = 0; i < WIN32_TABLE_COUNT; i++) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(uint64_t(t->call_window_proc_w), want[12]);
}

TEST_F(Win32, CacheWordKeepsWhatWasFound) {
    base::u64 word = 0;
    int calls = 0;
    auto missing = [&] { calls++; return base::Option<base::u64>(); };
    EXPECT_FALSE(cached_lookup(&word, missing));
    EXPECT_FALSE(cached_lookup(&word, missing));
    // The word holds three states: 0 is not looked up yet, 1 is looked up and missing, and other
    // values are the address found. A miss is therefore cached too, and the lookup runs once.
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(calls, 1);
    base::u64 word2 = 0;
    EXPECT_EQ(cached_lookup(&word2, [] { return base::Option<base::u64>(0x1234); }).value_or(0), 0x1234u);
    // This lookup would answer none, but the word is already filled and wins.
    EXPECT_EQ(cached_lookup(&word2, [] { return base::Option<base::u64>(); }).value_or(0), 0x1234u);
}

TEST_F(Win32, AddressInsideAModulesCodeSections) {
    Image img, plain;
    img.add_section(Image::CODE, 0x1000, true);
    img.add_section(0x6000, 0x2000, false);
    img.add_section(0x9000, 0x800, true);
    img.build();
    plain.build();  // no sections at all
    Loader loader;
    loader.add(u"mod.dll", img.base(), Image::SIZE);
    loader.add(u"plain.dll", plain.base(), Image::SIZE);
    loader.install();
    // Section ranges leave out their end: 0x9000 with size 0x800 covers 0x97FF but not 0x9800.
    // Being inside the module is not enough, as the headers and the non-executable section at
    // 0x6000 show.
    struct Case {
        uint64_t address;
        bool code;
    } cases[] = {
        {img.base() + Image::CODE, true},          {img.base() + Image::CODE + 0xFFF, true},
        {img.base() + Image::CODE + 0x1000, false}, {img.base() + 0x6100, false},
        {img.base() + 0x97FF, true},               {img.base() + 0x9800, false},
        {img.base() + 0x10, false} /* headers */,  {img.base() + Image::SIZE, false},
        {plain.base() + Image::CODE, false},       {0x1234, false},
    };
    for (const Case& c : cases) EXPECT_EQ(address_in_module_code(c.address), c.code) << std::hex << c.address - img.base();
    EXPECT_FALSE(address_in_module_code_in(0, img.base() + Image::CODE));

    // A header that is not an image, or claims more sections than fit, answers no.
    EXPECT_TRUE(in_executable_section(img.base(), Image::SIZE, img.base() + Image::CODE));
    EXPECT_FALSE(in_executable_section(img.base(), 0x200, img.base() + Image::CODE)) << "outside the given size";
    uint16_t many = 97;
    // The 16-bit section count is at 0x86: the signature at 0x80, then 4 bytes for it and 2 for
    // the machine field.
    std::memcpy(img.data() + 0x86, &many, 2);
    EXPECT_FALSE(in_executable_section(img.base(), Image::SIZE, img.base() + Image::CODE));
    img.data()[0] = 'X';
    EXPECT_FALSE(in_executable_section(img.base(), Image::SIZE, img.base() + Image::CODE));
}
