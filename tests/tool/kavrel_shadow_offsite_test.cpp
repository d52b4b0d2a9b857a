// kavrel-shadow offsite: push, snapshots, check and restore against a real
// restic repository in a temporary directory; a disaster (database root and
// shadow root gone) rebuilt from the repository while writers in other
// processes kept changing the pool during the push.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dct/fault.h"
#include "dct/fs.h"
#include "dct/pool_layout.h"
#include "offsite/json_text.h"
#include "common/sshd_server.h"
#include "kavrel_shadow_fixture.h"
#include "offsite_fixture.h"
#include "tool/offsite_command.h"

namespace {

using kshadowt::KavrelShadowTest;
using kshadowt::OffsiteTest;
using kshadowt::backup_id;
using kshadowt::backup_ids;

TEST_F(OffsiteTest, PushSnapshotsCheckAndRestoreAfterTheServerIsLost) {
    kt::RunResult r = offsite({"push"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("offsite push: snapshot [0-9a-f]{8} in " + repo_ +
                                                     ": 2 databases, 5 rows as of [0-9T:Z-]+, [0-9]+ bytes added, 0 "
                                                     "old snapshots forgotten \\(keep last 5\\)\n$")))
        << r.out;
    EXPECT_EQ("", r.err);
    // The scratch copy is gone again.
    EXPECT_NE(0, access((storage_ + "/.catalogshadow.offsite-push").c_str(), F_OK));

    r = offsite({"snapshots", "--json"});
    ASSERT_EQ(0, r.exit_status) << r.err;
    const auto doc = ktool::json::parse(r.out);
    ASSERT_EQ(1u, doc["snapshots"].size());
    EXPECT_EQ(2, doc["snapshots"][0]["databases"]);
    EXPECT_EQ(5, doc["snapshots"][0]["rows"]);
    EXPECT_EQ(0, doc["summary"]["exit_code"]);

    r = offsite({"check"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(": all well\n")) << r.out;

    const std::set<std::string> before1 = backup_ids(db(p1_)), before2 = backup_ids(db(p2_));
    lose_the_server();
    r = offsite({"restore", "latest"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("2 databases: 2 shadows restored, 2 databases rebuilt, 0 kept, 0 problems"))
        << r.out;
    EXPECT_EQ(before1, backup_ids(db(p1_)));
    EXPECT_EQ(before2, backup_ids(db(p2_)));
    struct stat st;
    ASSERT_EQ(0, stat((shadow_root_ + "/.catalog_shadow_identity").c_str(), &st));
    ASSERT_EQ(0, stat(db(p1_).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // The rebuilt pool is whole: verify finds nothing wrong.
    r = run({"verify"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
}

TEST_F(OffsiteTest, RestoreKeepsWhatIsSoundAndSetsADamagedShadowAside) {
    ASSERT_EQ(0, offsite({"push"}).exit_status);
    const auto before = kshadowt::snapshot(pool_.root());
    kt::RunResult r = offsite({"restore"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("0 shadows restored, 0 databases rebuilt, 2 kept, 0 problems")) << r.out;
    EXPECT_EQ(before, kshadowt::snapshot(pool_.root()));

    // One database lost with a damaged shadow: the shadow is set aside, not
    // deleted, and the database rebuilt.
    const std::set<std::string> ids = backup_ids(db(p1_));
    ASSERT_EQ(0, unlink(db(p1_).c_str()));
    kt::write_file(s1_ + "/.chksum.appdb", "garbage\n");
    r = offsite({"restore", "--dry-run"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("would restore snapshot ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("1 shadow to restore, 1 database to rebuild, 1 kept")) << r.out;
    EXPECT_EQ("garbage\n", kt::read_file(s1_ + "/.chksum.appdb"));
    EXPECT_NE(0, access(db(p1_).c_str(), F_OK));

    r = offsite({"restore", "--json"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    const auto doc = ktool::json::parse(r.out);
    ASSERT_EQ(2u, doc["databases"].size());
    const auto& first = doc["databases"][0];
    EXPECT_EQ("restored", first["shadow"]);
    EXPECT_EQ("rebuilt", first["live"]);
    EXPECT_EQ("ok", first["integrity"]);
    EXPECT_EQ("ok", first["row_checksums"]);
    EXPECT_EQ(first["rows_expected"], first["rows"]);
    const std::string aside = first["set_aside"].get<std::string>();
    EXPECT_EQ("garbage\n", kt::read_file(aside + "/.chksum.appdb"));
    EXPECT_EQ("kept", doc["databases"][1]["shadow"]);
    EXPECT_EQ(ids, backup_ids(db(p1_)));
}

TEST_F(OffsiteTest, RestoreBeforeATimeGivesTheEarlierPush) {
    ASSERT_EQ(0, offsite({"push"}).exit_status);
    const std::set<std::string> first = backup_ids(db(p1_));
    // Snapshot times are whole seconds: the second push starts in a later one.
    const time_t t = time(nullptr);
    while (time(nullptr) == t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    build({{"c3", "p3", 2}, {"c4", "p4", 3}});
    ASSERT_EQ(0, offsite({"push"}).exit_status);

    kt::RunResult r = offsite({"snapshots", "--json"});
    ASSERT_EQ(0, r.exit_status);
    const auto doc = ktool::json::parse(r.out);
    ASSERT_EQ(2u, doc["snapshots"].size());
    EXPECT_EQ(5, doc["snapshots"][0]["rows"]);
    EXPECT_EQ(5 + 2 + 3, doc["snapshots"][1]["rows"]);
    const std::string second_time = doc["snapshots"][1]["time"];

    lose_the_server();
    r = offsite({"restore", "--before", second_time});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(first, backup_ids(db(p1_)));
    EXPECT_NE(0, access((pool_.catalog_dir(1, "c3", "p3") + "/app.db").c_str(), F_OK));

    r = offsite({"restore", "--before", "2000-01-01"});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_EQ("kavrel-shadow: offsite restore: no snapshot of this pool before 2000-01-01T00:00:00Z\n", r.err);
}

// A writer process: runs insert, delete and expire operations on its own
// catalog until `stop` exists, writing "I<op>" before and "A<op>" after each
// acknowledged one (op: +N inserted item N, -N removed item N).
[[noreturn]] void writer(const kt::TestPool& pool, const std::string& client, const std::string& log,
                         const std::string& stop) {
    CatalogShadowContext context(new ConfigFileShadowProxy(pool.config(), pool.root()), new CatalogDirectoryLock());
    if (context.init() != CR_STATUS_OK) _exit(10);
    std::unique_ptr<appdb::catalog_application> catalog(appdb::catalog_application_factory::create_catalog(
        1, pool.root() + "/databases", appdb::APP_D_CATALOG_SHADOW, &context, 5));
    if (!catalog) _exit(11);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    auto note = [fd](const std::string& line) {
        const std::string l = line + "\n";
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(12);
    };
    for (int n = 0; access(stop.c_str(), F_OK) != 0 || n < 8; ++n) {
        note("I+" + std::to_string(n));
        if (catalog->update_catalog("svc", appdb::APP_ROLE_APP, kst::item(client, "p", n).to_string()) != 0) _exit(13);
        note("A+" + std::to_string(n));
        if (n % 4 == 3) {  // delete item n-2 by its file name
            const appdb::app_catalog_item it = kst::item(client, "p", n - 2);
            note("I-" + std::to_string(n - 2));
            if (catalog->del_catalog("svc", appdb::APP_ROLE_APP, "name|" + client + ",p," + it.file_name) != 0) {
                _exit(14);
            }
            note("A-" + std::to_string(n - 2));
        } else if (n % 4 == 0 && n > 0) {  // expire item n-1's backup
            note("I-" + std::to_string(n - 1));
            if (catalog->expire_catalog("svc", appdb::APP_ROLE_APP, client, "p",
                                        kst::item(client, "p", n - 1).backup_id + "_C1_HDR", true) != 0) {
                _exit(15);
            }
            note("A-" + std::to_string(n - 1));
        }
    }
    close(fd);
    _exit(0);
}

struct LogLine {
    bool ack;
    char op;
    int n;
    size_t end;  // offset after the line
};

std::vector<LogLine> read_log(const std::string& path) {
    std::vector<LogLine> lines;
    const std::string text = kt::read_file(path);
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        lines.push_back(LogLine{text[start] == 'A', text[start + 1], std::stoi(text.substr(start + 2, nl - start - 2)),
                                nl + 1});
        start = nl + 1;
    }
    return lines;
}

TEST_F(OffsiteTest, DisasterAfterAPushWithWritersRunningKeepsThePromise) {
    const int kWriters = 3;
    const std::string stop = pool_.dir().file("stop");
    std::vector<pid_t> pids;
    std::vector<std::string> logs, clients;
    for (int w = 0; w < kWriters; ++w) {
        clients.push_back("w" + std::to_string(w));
        logs.push_back(pool_.dir().file("writer" + std::to_string(w) + ".log"));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writer(pool_, clients.back(), logs.back(), stop);
        pids.push_back(pid);
    }
    // Let every writer get going, then note what each had acknowledged.
    for (const std::string& log : logs) {
        while (read_log(log).size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<size_t> at_start;
    for (const std::string& log : logs) at_start.push_back(kt::read_file(log).size());
    kt::RunResult r = offsite({"push"});
    std::vector<size_t> at_end;
    for (const std::string& log : logs) at_end.push_back(kt::read_file(log).size());
    kt::write_file(stop, "");
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;

    const std::set<std::string> fixture1 = backup_ids(db(p1_)), fixture2 = backup_ids(db(p2_));
    lose_the_server();
    r = offsite({"restore", "latest"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(fixture1, backup_ids(db(p1_)));
    EXPECT_EQ(fixture2, backup_ids(db(p2_)));

    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(clients[w]);
        const std::string file = pool_.catalog_dir(1, clients[w], "p") + "/app.db";
        const std::set<std::string> restored = backup_ids(file);
        // The database must be as of one moment: the state after the first k
        // operations, with every operation acknowledged before the push
        // started among them and none begun after it ended.
        const std::vector<LogLine> log = read_log(logs[w]);
        std::vector<LogLine> ops;
        size_t must = 0, may = 0;
        for (const LogLine& l : log) {
            if (!l.ack) {
                if (l.end <= at_end[w]) may = ops.size() + 1;
                continue;
            }
            ops.push_back(l);
            if (l.end <= at_start[w]) must = ops.size();
        }
        ASSERT_GT(ops.size(), must);
        std::set<std::string> state;
        bool matched = false;
        for (size_t k = 0; k <= ops.size() && !matched; ++k) {
            if (k >= must && k <= may && state == restored) matched = true;
            if (k == ops.size()) break;
            const std::string id = backup_id(clients[w], ops[k].n);
            if (ops[k].op == '+') {
                state.insert(id);
            } else {
                state.erase(id);
            }
        }
        EXPECT_TRUE(matched) << "restored " << restored.size() << " rows: not the state after any k in [" << must
                             << ", " << may << "] of " << ops.size() << " operations";
    }
}

TEST_F(OffsiteTest, WhatCannotRunSaysSoInOneLine) {
    configure("");
    kt::RunResult r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_EQ("kavrel-shadow: no [Offsite] Repository in " + pool_.config() + " (log records went to nowhere (DCT_LOG=none))\n", r.err);
    r = offsite({"push", "--if-configured"});
    EXPECT_EQ(0, r.exit_status);
    EXPECT_EQ("offsite push: no [Offsite] Repository in " + pool_.config() + "; nothing to do\n", r.out);

    configure("Repository = " + repo_ + "\nPasswordFile = " + pass_ + "\n");
    kt::RunOptions no_restic;
    no_restic.set_env["PATH"] = pool_.dir().file("nothing");
    r = offsite({"snapshots"}, no_restic);
    EXPECT_EQ(3, r.exit_status);
    EXPECT_EQ("kavrel-shadow: the restic program is not installed (not found on PATH) (log records went to nowhere (DCT_LOG=none))\n",
              r.err);

    configure("Repository = " + repo_ + "-nowhere\nPasswordFile = " + pass_ + "\n");
    r = offsite({"snapshots"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("kavrel-shadow: restic snapshots failed (exit status 1): Fatal: "))
        << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    configure("Repository = " + repo_ + "\nPasswordFile = " + pass_ + "\n");

    chmod(pass_.c_str(), 0644);
    r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_EQ("kavrel-shadow: [Offsite] PasswordFile " + pass_ +
                  " is open to other users (mode 0644); refused: make it 0600 or 0640 (log records went to nowhere (DCT_LOG=none))\n",
              r.err);
    chmod(pass_.c_str(), 0600);
    ASSERT_EQ(0, offsite({"push"}).exit_status);

    kt::write_file(pass_, "another password\n");
    r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("wrong password")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    kt::write_file(pass_, "correct horse battery staple\n");
    r = offsite({"push"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;

    configure("Repository = " + repo_ + "\nPasswordFile = " + pass_ + "\nKeepLast = none\n");
    r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("[Offsite] KeepLast in " + pool_.config() + " must be a number")) << r.err;
}

TEST_F(OffsiteTest, UsageErrorsAreExitTwo) {
    const std::string misplaced = "--dry-run belongs to offsite restore and forget, --before to offsite restore";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"offsite"}, "offsite needs a command: init, push, snapshots, check, restore, forget or unlock"},
        {{"offsite", "pull"}, "unknown offsite command pull"},
        {{"offsite", "push", "extra"}, "unexpected argument extra"},
        {{"offsite", "snapshots", "--before", "-1d"}, misplaced},
        {{"offsite", "forget", "--before", "-1d"}, misplaced},
        {{"offsite", "push", "--dry-run"}, misplaced},
        {{"offsite", "restore", "--before", "yesterday"}, "--before: not a time: yesterday"},
        {{"offsite", "check", "--if-configured"}, "--if-configured belongs to offsite push"},
        {{"offsite", "restore", "--all"}, "offsite restore takes no --all, --all-pools, --missing or --export"},
        {{"status", "--if-configured"}, "--before, --if-configured and --all-pools belong to offsite"},
    };
    for (const auto& c : cases) {
        const kt::RunResult r = run(c.first);
        EXPECT_EQ(2, r.exit_status) << c.second;
        EXPECT_EQ(0u, r.err.find("kavrel-shadow: " + c.second + "\nCheck, back up and restore the catalog shadow.\n"))
            << r.err;
        EXPECT_EQ("", r.out);
    }
}

TEST_F(OffsiteTest, AUserWhoMayNotReadThePasswordIsToldInOneLine) {
    chmod(pool_.dir().path().c_str(), 0755);
    kt::RunOptions as_nobody;
    as_nobody.in_child = kst::drop_privileges;
    for (const char* command : {"push", "snapshots", "check", "restore"}) {
        const kt::RunResult r = offsite({command}, as_nobody);
        EXPECT_EQ(3, r.exit_status) << command;
        EXPECT_EQ("kavrel-shadow: [Offsite] PasswordFile " + pass_ + ": " + strerror(EACCES) +
                      " (log records went to nowhere (DCT_LOG=none))\n",
                  r.err)
            << command;
        EXPECT_EQ("", r.out) << command;
    }
}

TEST_F(OffsiteTest, NoSecretOnACommandLineOrInTheOutput) {
    // A stand-in restic records how it was called and fails as restic does.
    const std::string bin = pool_.dir().file("bin");
    kt::make_dirs(bin);
    const std::string calls = pool_.dir().file("calls");
    kt::write_file(bin + "/restic", "#!/bin/sh\necho \"$@\" >> " + calls +
                                        "\necho \"Fatal: unable to open config file: $RESTIC_REPOSITORY\" >&2\nexit 1\n");
    chmod((bin + "/restic").c_str(), 0755);
    configure("Repository = rest:http://kavrel:s3cret@127.0.0.1:1/pool\nPasswordFile = " + pass_ + "\n");
    kt::RunOptions options;
    options.set_env["PATH"] = bin + ":/usr/bin:/bin";
    options.set_env["DCT_LOG"] = "stderr";
    const kt::RunResult r = offsite({"push"}, options);
    EXPECT_EQ(3, r.exit_status);
    const std::string called = kt::read_file(calls);
    EXPECT_EQ(0u, called.find("--password-file " + pass_ + " cat config")) << called;
    EXPECT_EQ(1, std::count(called.begin(), called.end(), '\n')) << called;
    for (const std::string& text : {r.out, r.err, called}) {
        EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
        EXPECT_EQ(std::string::npos, text.find("battery")) << text;
    }
    EXPECT_NE(std::string::npos, r.err.find("rest:http://kavrel:***@127.0.0.1:1/pool")) << r.err;
}

TEST_F(OffsiteTest, ADamagedPackIsFoundByCheckAndTheNextPushWorks) {
    ASSERT_EQ(0, offsite({"push"}).exit_status);
    // Every pack file of the repository gets a byte changed.
    std::vector<std::string> packs;
    kt::RunResult found = kt::run_program("/usr/bin/find", {repo_ + "/data", "-type", "f"});
    std::istringstream lines(found.out);
    for (std::string p; std::getline(lines, p);) packs.push_back(p);
    ASSERT_FALSE(packs.empty());
    for (const std::string& p : packs) {
        chmod(p.c_str(), 0644);
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(40);
        f.put('\x5a');
    }
    const auto before = kshadowt::snapshot(pool_.root());
    kt::RunResult r = offsite({"check"});
    EXPECT_EQ(1, r.exit_status) << r.out << r.err;
    EXPECT_EQ(before, kshadowt::snapshot(pool_.root()));
    EXPECT_TRUE(r.out.find("restic restore failed") != std::string::npos ||
                r.out.find("restic check failed") != std::string::npos)
        << r.out;
    build({{"c5", "p5", 2}});
    r = offsite({"push"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
}

TEST_F(OffsiteTest, AKilledPushLeavesThePoolAloneAndTheNextPushWorks) {
    ASSERT_EQ(0, offsite({"push"}).exit_status);
    const auto db_tree = kshadowt::snapshot(pool_.root());
    const auto shadow_tree = kshadowt::snapshot(shadow_root_);
    const std::string scratch = storage_ + "/.catalogshadow.offsite-push";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(appdb::kRegistryEnv, pool_.registry().c_str(), 1);
        setenv("DCT_LOG", "none", 1);
        setenv("RESTIC_CACHE_DIR", pool_.dir().file("restic-cache").c_str(), 1);
        execl(kst::shadow_binary().c_str(), "kavrel-shadow", "offsite", "push", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Killed once its export is in place, while restic works on it.
    for (int i = 0; i < 2000 && access((scratch + "/MANIFEST.json").c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(db_tree, kshadowt::snapshot(pool_.root()));
    EXPECT_EQ(shadow_tree, kshadowt::snapshot(shadow_root_));
    kt::RunResult r = offsite({"push"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(0, access(scratch.c_str(), F_OK));
    r = offsite({"check"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
}

TEST_F(OffsiteTest, AFullDiskDuringTheExportStopsThePushAndTheNextOneWorks) {
    const std::string scratch = storage_ + "/.catalogshadow.offsite-push";
    const auto db_tree = kshadowt::snapshot(pool_.root());
    const auto shadow_tree = kshadowt::snapshot(shadow_root_);
    setenv("DCT_LOG", "none", 1);
    setenv(appdb::kRegistryEnv, pool_.registry().c_str(), 1);
    setenv("RESTIC_CACHE_DIR", pool_.dir().file("restic-cache").c_str(), 1);
    auto push = [&]() {
        CatalogShadowContext context(new ConfigFileShadowProxy(pool_.config(), pool_.root()),
                                     new CatalogDirectoryLock());
        koffsite::OffsiteOptions o;
        o.command = "push";
        return koffsite::run_offsite(context, pool_.config(), pool_.root(), o);
    };
    int writes = 0;
    dct::set_fault_hook([&](dct::fault_op op, const char* path) {
        const std::string p = path != nullptr ? path : "";
        if (p.compare(0, scratch.size(), scratch) == 0 &&
            (op == dct::fault_op::write || op == dct::fault_op::open_write) && ++writes == 2) {
            return ENOSPC;
        }
        return 0;
    });
    testing::internal::CaptureStderr();
    const int failed = push();
    const std::string err = testing::internal::GetCapturedStderr();
    dct::set_fault_hook(nullptr);
    EXPECT_EQ(1, failed);
    EXPECT_GE(writes, 2);
    EXPECT_NE(std::string::npos, err.find("kavrel-shadow: offsite push: the export failed: ")) << err;
    EXPECT_NE(std::string::npos, err.find(strerror(ENOSPC))) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(0, access(scratch.c_str(), F_OK));
    EXPECT_EQ(db_tree, kshadowt::snapshot(pool_.root()));
    // The shadow is as it was, beside the record of the failed push.
    auto after = kshadowt::snapshot(shadow_root_);
    const std::string record = dct::pool_layout::run_record_file(shadow_root_);
    ASSERT_EQ(1u, after.count(record));
    EXPECT_NE(std::string::npos, after[record].find("\"push\":{")) << after[record];
    EXPECT_NE(std::string::npos, after[record].find("\"success\":false")) << after[record];
    after.erase(record);
    EXPECT_EQ(shadow_tree, after);
    EXPECT_EQ(0, push());
}

TEST_F(OffsiteTest, PushAndRestoreThroughSftpOnARealServer) {
    kt::SshdServer sshd;
    if (!sshd.ok()) GTEST_SKIP() << sshd.error();
    configure("Repository = " + sshd.repository(pool_.dir().file("vault")) + "\nPasswordFile = " + pass_ +
              "\nSftpCommand = " + sshd.sftp_command() + "\n");
    ASSERT_EQ(0, offsite({"init"}).exit_status);
    kt::RunResult r = offsite({"push"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("in sftp:vault:" + pool_.dir().file("vault") + ": 2 databases, 5 rows"))
        << r.out;
    const std::set<std::string> ids1 = backup_ids(db(p1_)), ids2 = backup_ids(db(p2_));
    lose_the_server();
    r = offsite({"restore", "latest"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(ids1, backup_ids(db(p1_)));
    EXPECT_EQ(ids2, backup_ids(db(p2_)));

    // The server is gone: one line with restic's own words, the pool alone.
    sshd.stop();
    const auto before = kshadowt::snapshot(pool_.root());
    r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_EQ(0u, r.err.find("kavrel-shadow: restic cat config failed (exit status 1): Fatal: unable to open "
                             "repository at sftp:vault:"))
        << r.err;
    // ssh's own words, which restic may not pass on, are asked for.
    EXPECT_TRUE(std::regex_search(r.err, std::regex("unable to start the sftp session, error: [^\n]* \\(ssh: "
                                                    "connect to host 127\\.0\\.0\\.1 port [0-9]+: Connection "
                                                    "refused\\) \\(log records went to ")))
        << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(before, kshadowt::snapshot(pool_.root()));
}

}  // namespace
