// The file system service: handler calls with parsed requests over a real
// temporary save folder, and the same service through the IPC core with
// requests written into guest memory and sent with supervisor call 0x21.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/fatal.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "romfs_test_files.h"
#include "services/fs/fs_host.h"
#include "services/fs/fs_romfs_storage.h"
#include "services/fs/fs_service.h"
#include "support/guest_memory.h"
#include "support/ipc_builder.h"

using namespace romfs_test;

namespace {

// Guest addresses for the IPC-core tests and the handler calls, all at offsets past
// GUEST_STACK_BASE. MSG is also set as the thread's TLS in SetUp, and send writes requests there
// and reads replies back from the same place. The regions sit 0x10000 apart, and the two path
// slots 0x1000 apart, so a rename's source and target strings never overlap.
constexpr uint64_t MSG = GUEST_STACK_BASE + 0x200000;    // message buffer
constexpr uint64_t NAME = GUEST_STACK_BASE + 0x210000;   // port names
constexpr uint64_t PATH1 = GUEST_STACK_BASE + 0x220000;  // guest paths
constexpr uint64_t PATH2 = GUEST_STACK_BASE + 0x221000;
constexpr uint64_t DATA = GUEST_STACK_BASE + 0x230000;   // data buffers

// A request as the IPC core hands it to a handler.
struct Call {
    // Builds the request that the IPC core would parse and calls the handler directly. Raw
    // arguments go into args at the command's own offsets; for example, create puts its size at
    // offset 8, and file read and write put the offset at 8 and the size at 16.
    IpcRequest req{};
    IpcReply reply{};
    uint8_t args[64] = {};
    // req.data points at this object's own args, so a copy of a Call would still read from the
    // original's array.
    explicit Call(uint32_t command) {
        req.type = 4;
        req.command = command;
        req.data = args;
        req.data_size = sizeof args;
    }
    // Each call appends one X descriptor, so the first path() is the source and the second is a
    // rename target. The size counts the terminator: "/dir" gives 5. Each call also overwrites
    // whatever string was at that address before.
    Call& path(const char* p, uint64_t at = PATH1) {
        strcpy((char*)guest(at), p);
        req.x[req.x_count++] = {at, strlen(p) + 1};
        return *this;
    }
    Call& u32(uint32_t offset, uint32_t v) {
        memcpy(args + offset, &v, 4);
        return *this;
    }
    Call& u64(uint32_t offset, uint64_t v) {
        memcpy(args + offset, &v, 8);
        return *this;
    }
    // In these tests, A descriptors carry guest data into the service (writes, or a path when no X
    // buffer is given), and B descriptors receive data back (reads, listings).
    Call& a(uint64_t address, uint64_t size) {
        req.a[req.a_count++] = {address, size};
        return *this;
    }
    Call& b(uint64_t address, uint64_t size) {
        req.b[req.b_count++] = {address, size};
        return *this;
    }
    // Runs the handler synchronously on this object's request. reply is filled in place, so
    // result() and the out_ readers only mean something after on().
    Call& on(ServiceObject* obj) {
        obj->handler(obj, &req, &reply);
        return *this;
    }
    uint32_t result() const { return reply.result; }
    // Reads the first bytes of reply.data whatever data_size says, so a caller that cares about
    // the size checks data_size separately, as EntryCommands does.
    uint64_t out_u64() const {
        uint64_t v;
        memcpy(&v, reply.data, 8);
        return v;
    }
    uint32_t out_u32() const {
        uint32_t v;
        memcpy(&v, reply.data, 4);
        return v;
    }
};

// Each test gets a fresh temporary folder, a zeroed guest context and a root object whose handler
// is the fsp-srv entry.
class FsService : public testing::Test {
protected:
    TempDir t;
    GuestContext ctx;
    ServiceObject root{};

    void SetUp() override {
        // The guest range must be reserved before guest() addresses are written. kernel_reset
        // clears handles left over from an earlier test.
        ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
        kernel_reset();
        memset(&ctx, 0, sizeof ctx);
        ctx.tls = MSG;
        // The save folder variable points into the temporary folder, so every mount in these tests
        // lands under t/save. RAVOVE_MOD_DIR is cleared so a value set in the shell running the
        // tests does not reach the service.
        setenv("QUINTREL_SAVE_DIR", (t / "save").c_str(), 1);
        unsetenv("RAVOVE_MOD_DIR");
        root.handler = ipc_service_fsp_srv;
    }
    void TearDown() override {
        // Resetting again and removing the save variable keeps one test's handles and folder from
        // reaching the next test.
        kernel_reset();
        unsetenv("QUINTREL_SAVE_DIR");
    }

    // Command 51 takes the save index as the byte at argument offset 32. The function returns
    // nullptr when no object came back, so callers stop at their ASSERT_NE instead of using a null
    // object.
    ServiceObject* mount_save(uint8_t index) {
        Call c(51);
        c.args[32] = index;
        c.on(&root);
        EXPECT_EQ(c.result(), 0u);
        EXPECT_EQ(c.reply.out_object_count, 1);
        return c.reply.out_object_count ? c.reply.out_objects[0] : nullptr;
    }

    // ---- through the IPC core ----
    uint32_t svc(uint32_t number, uint64_t x0, uint64_t x1 = 0) {
        ctx.x[0] = x0;
        ctx.x[1] = x1;
        rt_svc(&ctx, number, 0x7000001000);
        return (uint32_t)ctx.x[0];
    }
    // The request and the reply share the MSG buffer, so the reply must be read before anything
    // else is written there.
    TestIpcReply send(KernelHandle h, const TestIpcRequest& r) {
        test_ipc_write_request(guest(MSG), r);
        EXPECT_EQ(svc(0x21, h), 0u);
        return test_ipc_read_reply(guest(MSG), false);
    }
    // Sends a type 2 message with no raw words, then supervisor call 0x16 on the same handle; both
    // must return 0. The last test shows that the type 2 message alone already makes later
    // requests on the handle fail.
    void close(KernelHandle h) {
        TestIpcRequest r;
        r.type = 2;
        r.raw_words = 0;
        test_ipc_write_request(guest(MSG), r);
        EXPECT_EQ(svc(0x21, h), 0u);
        EXPECT_EQ(svc(0x16, h), 0u);
    }
    // Connects to "sm:" by the name stored at NAME, then sends command 1 with the 8-byte name
    // field. "fsp-srv" is 7 characters plus its terminator, so it fills the field exactly. The
    // moved handle is the fsp-srv session, and 0 is returned when nothing was moved.
    KernelHandle fsp_srv() {
        strcpy((char*)guest(NAME), "sm:");
        EXPECT_EQ(svc(0x1F, 0, NAME), 0u);
        KernelHandle sm = (KernelHandle)ctx.x[1];
        TestIpcRequest r;
        r.command = 1;
        char name[8] = "fsp-srv";
        r.arg_bytes(name, 8);
        TestIpcReply rep = send(sm, r);
        EXPECT_EQ(rep.moves.size(), 1u);
        return rep.moves.empty() ? 0 : rep.moves[0];
    }
    // Command 51: mounts the save folder save_<index>.
    static TestIpcRequest save_mount(uint8_t index) {
        TestIpcRequest r;
        r.command = 51;
        r.args.resize(40, 0);
        r.args[32] = index;
        return r;
    }
    // Every request built here writes its path at PATH1, so each request must be sent before the
    // next one is built. Otherwise the earlier request would carry the later path.
    static TestIpcRequest with_path(uint32_t command, const char* p) {
        strcpy((char*)guest(PATH1), p);
        TestIpcRequest r;
        r.command = command;
        r.x.push_back({PATH1, strlen(p) + 1});
        return r;
    }
};

// Command 1 replies with no data, 1005 with a single zero word, and 1011 with 16 bytes. Command 77
// has no handling of its own: it is logged as "(ok)" and still returns 0.
TEST_F(FsService, EntryCommands) {
    Call c1(1);
    c1.on(&root);
    EXPECT_EQ(c1.result(), 0u);
    EXPECT_EQ(c1.reply.data_size, 0u);
    Call c1005(1005);
    c1005.on(&root);
    EXPECT_EQ(c1005.reply.data_size, 4u);
    EXPECT_EQ(c1005.out_u32(), 0u);
    Call c1011(1011);
    c1011.on(&root);
    EXPECT_EQ(c1011.reply.data_size, 16u);
    // Stderr is captured only around command 77, so the match sees that one log line.
    testing::internal::CaptureStderr();
    Call c77(77);
    c77.on(&root);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[fs] fsp-srv cmd 77 (ok)\n"), std::string::npos);
    EXPECT_EQ(c77.result(), 0u);

    // Command 18 creates save/sdcard on the host and returns an IFileSystem. Command 53 reads the
    // index at offset 32, like 51, and creates save_5.
    Call sd(18);
    sd.on(&root);
    ASSERT_EQ(sd.reply.out_object_count, 1);
    EXPECT_STREQ(sd.reply.out_objects[0]->name, "IFileSystem");
    EXPECT_TRUE(exists(t / "save/sdcard"));
    Call save(53);
    save.args[32] = 5;
    save.on(&root);
    ASSERT_EQ(save.reply.out_object_count, 1);
    EXPECT_TRUE(exists(t / "save/save_5"));
}

// With the save variable unset, the save root is "save" relative to the working directory. After
// chdir into t, index 0 lands in t/save/save_0. The create of f.bin proves that the mount really
// writes there.
TEST_F(FsService, SaveZeroDefaultsToSaveFolderOfTheDataFolder) {
    unsetenv("QUINTREL_SAVE_DIR");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    ServiceObject* fs = mount_save(0);
    ASSERT_NE(fs, nullptr);
    EXPECT_TRUE(exists(t / "save/save_0"));
    Call(0).path("/f.bin").u64(8, 3).on(fs);
    EXPECT_TRUE(exists(t / "save/save_0/f.bin"));
    ASSERT_EQ(chdir(cwd), 0);
}

// A save mount folder that is a symbolic link is refused with a log line and
// nothing is written where it points; a FIFO in the save folder is not a
// file, and opening it does not wait for a writer.
TEST_F(FsService, LinkedMountsAndFifosAreRefused) {
    // save/save_5 is made a link to another folder before any mount, so command 51 meets the link
    // when it checks the mount folder.
    make_folder(t / "elsewhere");
    make_folder(t / "save");
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "save/save_5").c_str()), 0);
    Call c(51);
    c.args[32] = 5;
    testing::internal::CaptureStderr();
    c.on(&root);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result(), FS_RESULT_INVALID_PATH);
    EXPECT_EQ(c.reply.out_object_count, 0);
    EXPECT_NE(err.find("[fs] save mount " + (t / "save/save_5") + " is a symbolic link: refused\n"),
              std::string::npos)
        << err;
    // A link put in place after the mount is not followed either.
    char host[FS_HOST_PATH_MAX];
    int fd = -1;
    write_file(t / "elsewhere/f.bin", "x");
    EXPECT_NE(fs_host_open_file((t / "save/save_5").c_str(), "f.bin", false, &fd, host, sizeof host), 0u);
    EXPECT_EQ(fd, -1);

    ServiceObject* fs = mount_save(6);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(mkfifo((t / "save/save_6/pipe").c_str(), 0644), 0);
    // Open modes 1 and 3 are the read-only and read-write opens used later in this file. Both are
    // refused with PATH_NOT_FOUND and return at once, without blocking on the FIFO.
    for (uint32_t mode : {1u, 3u}) {
        Call open(8);
        open.path("/pipe").u32(0, mode).on(fs);
        EXPECT_EQ(open.result(), FS_RESULT_PATH_NOT_FOUND) << mode;
        EXPECT_EQ(open.reply.out_object_count, 0);
    }
}

// The steps run in order, and each one relies on what the earlier steps left behind. For example,
// "dir/a.bin" without a leading slash names the same file as "/dir/a.bin", so it reports
// PATH_EXISTS. Command 3 refuses /dir2 while it still holds c.bin, and after command 1 deletes
// that file, command 4 succeeds once and then reports PATH_NOT_FOUND. Every path that climbs above
// the mount root with ".." is refused as INVALID_PATH, including a rename target.
TEST_F(FsService, FileSystemCommandTable) {
    ServiceObject* fs = mount_save(1);
    ASSERT_NE(fs, nullptr);
    const std::string m = t / "save/save_1";
    struct Step {
        uint32_t command;
        const char* path;
        const char* path2;  // rename target
        uint64_t size;      // create: the size
        uint32_t result;
    } steps[] = {
        {2, "/dir", nullptr, 0, 0},
        {2, "/dir", nullptr, 0, FS_RESULT_PATH_EXISTS},
        {0, "/dir/a.bin", nullptr, 100, 0},
        {0, "dir/a.bin", nullptr, 100, FS_RESULT_PATH_EXISTS},
        {0, "/nodir/a.bin", nullptr, 1, FS_RESULT_PATH_NOT_FOUND},
        {0, "/b.bin", nullptr, 7, 0},
        {5, "/b.bin", "/dir/a.bin", 0, FS_RESULT_PATH_EXISTS},
        {5, "/b.bin", "/dir/c.bin", 0, 0},
        {6, "/dir", "/dir2", 0, 0},
        {3, "/dir2", nullptr, 0, FS_RESULT_DIR_NOT_EMPTY},
        {1, "/dir2/c.bin", nullptr, 0, 0},
        {1, "/dir2/c.bin", nullptr, 0, FS_RESULT_PATH_NOT_FOUND},
        {0, "/../escape.bin", nullptr, 1, FS_RESULT_INVALID_PATH},
        {2, "/dir2/../../escape", nullptr, 0, FS_RESULT_INVALID_PATH},
        {5, "/dir2/a.bin", "/../../stolen", 0, FS_RESULT_INVALID_PATH},
        {4, "/..", nullptr, 0, FS_RESULT_INVALID_PATH},
        {13, "/..", nullptr, 0, FS_RESULT_INVALID_PATH},
        {4, "/dir2", nullptr, 0, 0},
        {4, "/dir2", nullptr, 0, FS_RESULT_PATH_NOT_FOUND},
        {10, "", nullptr, 0, 0},
    };
    for (const Step& s : steps) {
        Call c(s.command);
        c.path(s.path);
        if (s.path2) c.path(s.path2, PATH2);
        // The size is written at offset 8 for every step; it is 0 outside the create rows.
        c.u64(8, s.size).on(fs);
        EXPECT_EQ(c.result(), s.result) << s.command << " " << s.path;
    }
    // The host checks confirm that no refused step left a file or folder outside the mount, and
    // that /dir2 was removed.
    EXPECT_FALSE(exists(m + "/dir2"));
    EXPECT_FALSE(exists(t / "save/escape.bin"));
    EXPECT_FALSE(exists(t / "escape"));
    EXPECT_FALSE(exists(t / "stolen"));

    // Entry type, space, the rest.
    Call(2).path("/d").on(fs);
    Call(0).path("/d/f").u64(8, 0).on(fs);
    // Command 7 answers 0 for a folder and 1 for a file, and PATH_NOT_FOUND when nothing is there.
    Call t0(7);
    t0.path("/d").on(fs);
    EXPECT_EQ(t0.result(), 0u);
    EXPECT_EQ(t0.out_u32(), 0u);
    Call t1(7);
    t1.path("/d/f").on(fs);
    EXPECT_EQ(t1.out_u32(), 1u);
    Call t2(7);
    t2.path("/none").on(fs);
    EXPECT_EQ(t2.result(), FS_RESULT_PATH_NOT_FOUND);
    // Commands 11 and 12 both report 0x40000000 bytes, which is 1 GiB, for the mount root.
    for (uint32_t cmd : {11u, 12u}) {
        Call s(cmd);
        s.path("/").on(fs);
        EXPECT_EQ(s.out_u64(), 0x40000000u);
    }
    Call z(14);
    z.path("/").on(fs);
    EXPECT_EQ(z.reply.data_size, 32u);
    // A path in an A buffer when there is no X buffer.
    strcpy((char*)guest(PATH1), "/d/viaA");
    Call viaA(0);
    viaA.a(PATH1, 8).on(fs);
    EXPECT_EQ(viaA.result(), 0u);
    EXPECT_TRUE(exists(m + "/d/viaA"));
    // A path buffer outside guest memory is refused before it is read.
    Call outside(2);
    // Address 0x1000 lies below the reserved guest range, so the handler must refuse the buffer
    // before reading a path from it.
    outside.req.x[outside.req.x_count++] = {0x1000, 16};
    outside.on(fs);
    EXPECT_EQ(outside.result(), FS_RESULT_INVALID_ARGUMENT);
    // Clean the mount: contents go, the folder stays.
    Call clean(13);
    clean.path("/").on(fs);
    EXPECT_EQ(clean.result(), 0u);
    EXPECT_TRUE(exists(m));
    EXPECT_FALSE(exists(m + "/d"));
}

// Reads and writes stay inside the guest's buffers whatever size the game asks for.
TEST_F(FsService, FileReadsAndWritesStayInsideTheBuffers) {
    ServiceObject* fs = mount_save(2);
    ASSERT_NE(fs, nullptr);
    Call(0).path("/savedata.bin").u64(8, 0).on(fs);
    Call open(8);
    open.path("/savedata.bin").u32(0, 3).on(fs);
    ASSERT_EQ(open.result(), 0u);
    ASSERT_EQ(open.reply.out_object_count, 1);
    ServiceObject* file = open.reply.out_objects[0];
    EXPECT_STREQ(file->name, "IFile");

    // Write: the game asks for 1 MiB from a 16-byte buffer.
    memcpy(guest(DATA), "0123456789abcdef", 16);
    memset(guest(DATA + 16), 'X', 64);
    Call w(1);
    // The write starts at offset 4 but only has the 16-byte A buffer. The file becomes 4 zero
    // bytes plus the 16 bytes, 20 in total, and none of the 'X' fill past the buffer appears in
    // it.
    w.u64(8, 4).u64(16, 1 << 20).a(DATA, 16).on(file);
    EXPECT_EQ(w.result(), 0u);
    Call size(4);
    size.on(file);
    EXPECT_EQ(size.out_u64(), 20u);
    EXPECT_EQ(read_file(t / "save/save_2/savedata.bin"), std::string(4, '\0') + "0123456789abcdef");

    // Read: 1 MiB asked into a 10-byte buffer; the bytes after it stay.
    memset(guest(DATA + 0x1000), 0x77, 64);
    Call r(0);
    // This reads from offset 4 with a 10-byte B buffer, so it returns "0123456789" and leaves the
    // 0x77 byte at index 10 untouched.
    r.u64(8, 4).u64(16, 1 << 20).b(DATA + 0x1000, 10).on(file);
    EXPECT_EQ(r.result(), 0u);
    EXPECT_EQ(r.out_u64(), 10u);
    EXPECT_EQ(std::string((char*)guest(DATA + 0x1000), 10), "0123456789");
    EXPECT_EQ(guest(DATA + 0x1000)[10], 0x77);
    // Past the end: 0 bytes. A zero-size B buffer falls back to the C buffer.
    Call past(0);
    // Offset 1000 is past the 20-byte file, so the count is 0.
    past.u64(8, 1000).u64(16, 8).b(DATA + 0x1000, 8).on(file);
    EXPECT_EQ(past.out_u64(), 0u);
    Call viaC(0);
    // The file's data starts at offset 4, so offset 14 is index 10 of "0123456789abcdef". Six
    // bytes from there are "abcdef", delivered through the C buffer because the B buffer has size
    // 0.
    viaC.u64(8, 14).u64(16, 6).b(DATA, 0);
    viaC.req.c[viaC.req.c_count++] = {DATA + 0x2000, 6};
    viaC.on(file);
    EXPECT_EQ(viaC.out_u64(), 6u);
    EXPECT_EQ(std::string((char*)guest(DATA + 0x2000), 6), "abcdef");

    // A destination or source outside guest memory is never touched.
    Call wild(0);
    // The outcomes differ by direction: a read into an outside address returns a count of 0, while
    // a write from one fails with INVALID_ARGUMENT.
    wild.u64(8, 0).u64(16, 8).b(0x1000, 8).on(file);
    EXPECT_EQ(wild.out_u64(), 0u);
    Call wildw(1);
    wildw.u64(8, 0).u64(16, 8).a(0x1000, 8).on(file);
    EXPECT_EQ(wildw.result(), FS_RESULT_INVALID_ARGUMENT);

    // Set size, flush, unknown command.
    Call ss(3);
    // Command 3 takes the new size at offset 0, not 8. Shrinking to 3 is then seen by command 4.
    // UINT64_MAX fails on the host side with HOST_ERROR.
    ss.u64(0, 3).on(file);
    EXPECT_EQ(ss.result(), 0u);
    Call size2(4);
    size2.on(file);
    EXPECT_EQ(size2.out_u64(), 3u);
    Call fl(2);
    fl.on(file);
    EXPECT_EQ(fl.result(), 0u);
    Call huge(3);
    huge.u64(0, UINT64_MAX).on(file);
    EXPECT_EQ(huge.result(), FS_RESULT_HOST_ERROR);

    // Read-only opens refuse writes.
    Call ro(8);
    // A second open of the same file with mode 1 works while the read-write object is still open,
    // and that read-only object then rejects the write.
    ro.path("/savedata.bin").u32(0, 1).on(fs);
    ASSERT_EQ(ro.reply.out_object_count, 1);
    Call wr(1);
    wr.u64(8, 0).u64(16, 4).a(DATA, 4).on(ro.reply.out_objects[0]);
    EXPECT_NE(wr.result(), 0u);
    file->close_fn(file);
    ro.reply.out_objects[0]->close_fn(ro.reply.out_objects[0]);
}

// The folder holds one subfolder and one 5-byte file, so listing it should give two entries.
TEST_F(FsService, DirectoryListing) {
    ServiceObject* fs = mount_save(3);
    Call(2).path("/d").on(fs);
    Call(2).path("/d/sub").on(fs);
    Call(0).path("/d/x").u64(8, 5).on(fs);
    Call open(9);
    open.path("/d").u32(0, 3).on(fs);
    ASSERT_EQ(open.reply.out_object_count, 1);
    ServiceObject* dir = open.reply.out_objects[0];
    EXPECT_STREQ(dir->name, "IDirectory");
    Call small(0);
    // A buffer one byte short of an entry returns no entries. The count and full read that follow
    // still see both entries, so the short read used nothing up.
    small.b(DATA, FS_DIR_ENTRY_SIZE - 1).on(dir);
    EXPECT_EQ(small.out_u64(), 0u);
    Call count(1);
    count.on(dir);
    EXPECT_EQ(count.out_u64(), 2u);
    Call all(0);
    all.b(DATA, FS_DIR_ENTRY_SIZE * 4).on(dir);
    ASSERT_EQ(all.out_u64(), 2u);
    // Entries may come back in any order, so they are keyed by name. The value is type*100 + size:
    // "sub" is a folder, 0*100 + 0 = 0, and "x" is a 5-byte file, 1*100 + 5 = 105.
    std::map<std::string, int> seen;
    for (int i = 0; i < 2; i++) {
        FsDirEntry e;
        memcpy(&e, guest(DATA + i * FS_DIR_ENTRY_SIZE), sizeof e);
        seen[e.name] = e.type * 100 + (int)e.size;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"sub", 0}, {"x", 105}}));
    dir->close_fn(dir);
    Call bad(9);
    bad.path("/nothing").on(fs);
    EXPECT_EQ(bad.result(), FS_RESULT_PATH_NOT_FOUND);
    EXPECT_EQ(bad.reply.out_object_count, 0);
}

// chdir into t makes sysdata/<id> resolve under the temporary folder. The previous folder is
// restored at the end.
TEST_F(FsService, SystemData) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    // An image is kept for the process: each run of this test asks for an id
    // of its own.
    static uint64_t run = 0;
    // The first run uses 0x0100000000000806 itself, and each later run in the same process adds
    // 0x10000 more. The id is printed as 16 lowercase hex digits to form the folder name.
    const uint64_t id = 0x0100000000000806ull + (run++ << 16);
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", (unsigned long long)id);
    write_file(t / ("sysdata/" + std::string(hex) + "/font/a.bin"), pattern(300, 5));
    testing::internal::CaptureStderr();
    Call open(202);
    open.u64(8, id).on(&root);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(open.reply.out_object_count, 1) << log;
    EXPECT_NE(log.find("[fs] system data " + std::string(hex) + ": sysdata/" + hex + " (1 files)\n"),
              std::string::npos) << log;
    ServiceObject* data = open.reply.out_objects[0];
    Call size(4);
    size.on(data);
    // The storage is read with the offset at argument 0 and the size at 8, unlike the file
    // commands. The 300-byte file is found at offset 512, so the image is larger than 512 + 300 =
    // 812 bytes.
    EXPECT_GT(size.out_u64(), 812u);
    Call read(0);
    read.u64(0, 512).u64(8, 300).b(DATA, 300).on(data);
    EXPECT_EQ(std::string((char*)guest(DATA), 300), pattern(300, 5));
    Call nobuf(0);
    // With no B buffer the read fails with INVALID_ARGUMENT.
    nobuf.u64(8, 4).on(data);
    EXPECT_EQ(nobuf.result(), FS_RESULT_INVALID_ARGUMENT);
    // Cached: the same image again.
    Call again(202);
    // A second open of the same id returns an object with the same data pointer, which shows that
    // the image built the first time is reused.
    again.u64(8, id).on(&root);
    ASSERT_EQ(again.reply.out_object_count, 1);
    EXPECT_EQ(again.reply.out_objects[0]->data, data->data);

    // The hint is cleared first, so the check below sees only the text set by this missing id. The
    // log prints the id without leading zeros, while the hint prints all 16 digits.
    fatal_dialog_hint[0] = 0;
    testing::internal::CaptureStderr();
    Call mii(202);
    mii.u64(8, 0x0100000000000802ull).on(&root);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mii.result(), FS_RESULT_NO_SYSTEM_DATA);
    EXPECT_EQ(mii.reply.out_object_count, 0);
    EXPECT_NE(log.find("[fs] OpenDataStorageByDataId 100000000000802 (not available: run "
                       "games/<game>/sysdata.py)\n"),
              std::string::npos) << log;
    EXPECT_EQ(std::string(fatal_dialog_hint),
              "The Mii face data (system title 0100000000000802) is missing from the data folder's "
              "sysdata: set the game up again (Settings > Game files); setup writes it.");
    ASSERT_EQ(chdir(cwd), 0);
}

// The record is a local that the storage object points to, so the object is only used inside this
// test. fs_reset and fs_reset_image are called at both ends.
TEST_F(FsService, RomfsStorageObject) {
    write_file(t / "game/romfs/a/b.bin", pattern(100, 7));
    RomfsStorageRecord record;
    fs_reset();
    fs_reset_image();
    fs_romfs_prepare((t / "game/romfs").c_str(), &record);
    ServiceObject* s = ipc_service_new("IStorage(romfs)", fs_romfs_storage, &record);
    Call size(4);
    size.on(s);
    EXPECT_EQ(size.reply.data_size, 8u);
    EXPECT_EQ(size.out_u64(), fs_romfs_size(&record));
    memset(guest(DATA), 0x33, 200);
    Call read(0);
    // As with system data, the file sits at offset 512 of the image. A 1 MiB request fills only
    // the 100-byte buffer, and the 0x33 byte right after it stays.
    read.u64(0, 512).u64(8, 1 << 20).b(DATA, 100).on(s);
    EXPECT_EQ(read.result(), 0u);
    EXPECT_EQ(std::string((char*)guest(DATA), 100), pattern(100, 7));
    EXPECT_EQ(guest(DATA)[100], 0x33);
    Call nobuf(0);
    nobuf.u64(8, 4).on(s);
    EXPECT_EQ(nobuf.result(), FS_RESULT_INVALID_ARGUMENT);
    fs_reset();
    fs_reset_image();
}

// Through the IPC core: a save written in one session is read back after a
// reboot's reset hooks and kernel reset, in a new session of the service.
TEST_F(FsService, SaveSurvivesAResetThroughIpc) {
    {
        KernelHandle srv = fsp_srv();
        TestIpcReply rep = send(srv, save_mount(4));
        ASSERT_EQ(rep.result, 0u);
        ASSERT_EQ(rep.moves.size(), 1u);
        KernelHandle fs = rep.moves[0];
        TestIpcRequest create = with_path(0, "/game.sav");
        create.arg_u64(0);
        create.arg_u64(0);
        EXPECT_EQ(send(fs, create).result, 0u);
        TestIpcRequest open = with_path(8, "/game.sav");
        open.arg_u32(3);
        rep = send(fs, open);
        ASSERT_EQ(rep.moves.size(), 1u);
        KernelHandle file = rep.moves[0];
        memcpy(guest(DATA), "saved progress", 14);
        TestIpcRequest write;
        write.command = 1;
        write.arg_u64(0);
        write.arg_u64(0);
        write.arg_u64(14);
        write.a.push_back({DATA, 14});
        EXPECT_EQ(send(file, write).result, 0u);
        close(file);
        close(fs);
    }
    // Running the reset hooks and then kernel_reset stands for a reboot. The handles from the
    // first block are not used after this point.
    reset_hooks_run();
    kernel_reset();
    {
        KernelHandle srv = fsp_srv();
        TestIpcReply rep = send(srv, save_mount(4));
        ASSERT_EQ(rep.moves.size(), 1u);
        TestIpcRequest open = with_path(8, "/game.sav");
        open.arg_u32(1);
        rep = send(rep.moves[0], open);
        ASSERT_EQ(rep.moves.size(), 1u);
        memset(guest(DATA), 0, 64);
        TestIpcRequest read;
        read.command = 0;
        read.arg_u64(0);
        read.arg_u64(0);
        // The read asks for 64 bytes but the reply count is 14, the length written in the first
        // session.
        read.arg_u64(64);
        read.b.push_back({DATA, 64});
        rep = send(rep.moves[0], read);
        EXPECT_EQ(rep.result, 0u);
        uint64_t n;
        ASSERT_GE(rep.data.size(), 8u);
        memcpy(&n, rep.data.data(), 8);
        EXPECT_EQ(n, 14u);
        EXPECT_EQ(std::string((char*)guest(DATA), 14), "saved progress");
    }
}

// Files and folders the game opens and closes again over a long session
// leave no descriptor behind.
TEST_F(FsService, ClosedObjectsReleaseTheirDescriptors) {
    KernelHandle srv = fsp_srv();
    TestIpcRequest mount;
    mount.command = 18;
    TestIpcReply rep = send(srv, mount);
    ASSERT_EQ(rep.moves.size(), 1u);
    KernelHandle fs = rep.moves[0];
    TestIpcRequest create = with_path(0, "/f.bin");
    create.arg_u64(0);
    create.arg_u64(16);
    EXPECT_EQ(send(fs, create).result, 0u);
    const int before = count_open_fds();
    for (int i = 0; i < 300; i++) {
        TestIpcRequest open = with_path(i % 2 ? 9 : 8, i % 2 ? "/" : "/f.bin");
        open.arg_u32(i % 2 ? 3 : 1);
        rep = send(fs, open);
        ASSERT_EQ(rep.result, 0u);
        ASSERT_EQ(rep.moves.size(), 1u);
        close(rep.moves[0]);
    }
    EXPECT_EQ(count_open_fds(), before);

    // A request on a closed file's handle is refused, not answered from freed state.
    TestIpcRequest open = with_path(8, "/f.bin");
    open.arg_u32(1);
    rep = send(fs, open);
    ASSERT_EQ(rep.moves.size(), 1u);
    KernelHandle file = rep.moves[0];
    // Only the type 2 message is sent here, without call 0x16, so the handle itself is still in
    // place. The following size request on it returns IPC_RESULT_INVALID_HANDLE.
    TestIpcRequest close_msg;
    close_msg.type = 2;
    close_msg.raw_words = 0;
    test_ipc_write_request(guest(MSG), close_msg);
    EXPECT_EQ(svc(0x21, file), 0u);
    TestIpcRequest size;
    size.command = 4;
    test_ipc_write_request(guest(MSG), size);
    EXPECT_EQ(svc(0x21, file), (uint32_t)IPC_RESULT_INVALID_HANDLE);
}

}  // namespace

namespace {

// Command 200 prepares the storage from the boot's romfs path; before any
// boot that path is empty, and with no image file and no folder the runtime
// stops with its FATAL line.
TEST(FsServiceDeathTest, RomfsWithoutGameFilesStops) {
    // EXPECT_DEATH runs the block in a child process, so the chdir there does not move the test
    // runner. A failed chdir aborts without the FATAL text, and the test then fails on the message
    // match. The dots and parentheses in the pattern are escaped so they match literally.
    TempDir t;
    EXPECT_DEATH(
        {
            if (chdir(t.path.c_str()) != 0) abort();
            ServiceObject root{};
            root.handler = ipc_service_fsp_srv;
            Call c(200);
            c.on(&root);
        },
        "FATAL: cannot open \\.bin or  \\(set up the game files first\\)");
}

}  // namespace
