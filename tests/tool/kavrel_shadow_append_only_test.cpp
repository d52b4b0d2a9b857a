// kavrel-shadow offsite against a restic REST server (rclone serve restic)
// in append-only mode, the setup in which a server taken over by an attacker
// cannot destroy the off-site history: pushes store their snapshots and
// never delete, restic run with the pool's own configuration cannot remove a
// snapshot, check and restore need no more than reading, offsite forget on
// the repository's side (a second server on the same store that allows
// deletion) applies the retention rule. TLS, a server gone in the middle of a
// push, a wrong REST password, and the REST password kept off every command
// line, output and log record.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/local_server.h"
#include "common/rclone_server.h"
#include "dct/fs.h"
#include "dct/pool_layout.h"
#include "kavrel_shadow_fixture.h"
#include "offsite/offsite.h"
#include "offsite/restic.h"

namespace {

using kshadowt::KavrelShadowTest;

// The backup ids in a catalog database file.
std::set<std::string> backup_ids(const std::string& db_file) {
    std::set<std::string> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT backupid FROM catalog", -1, &st, nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ids;
}

// restic's --time: local time.
std::string local_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Noon (plus `hours`) of the local day `days` before now.
time_t noon_days_ago(int days, int hours) {
    time_t t = time(nullptr) - days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    tm.tm_hour = 12 + hours;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

class AppendOnlyTest : public KavrelShadowTest {
protected:
    void SetUp() override {
        KavrelShadowTest::SetUp();
        store_ = pool_.dir().file("store");
        kt::make_dirs(store_);
        pass_ = pool_.dir().file("offsite.pass");
        kt::write_file(pass_, "correct horse battery staple\n");
        chmod(pass_.c_str(), 0600);
        chmod(pool_.config().c_str(), 0644);
        log_ = pool_.dir().file("kavrel.log");
        base_config_ = kt::read_file(pool_.config());
    }

    void configure(const std::string& repository, const std::string& more) {
        kt::write_file(pool_.config(), base_config_ + "[Offsite]\nRepository = " + repository +
                                           "\nPasswordFile = " + pass_ + "\n" + more);
    }

    // kavrel-shadow offsite ARGS, its log records in log_.
    kt::RunResult offsite(std::vector<std::string> args, kt::RunOptions options = kt::RunOptions()) {
        args.insert(args.begin(), "offsite");
        options.timeout_seconds = 60;
        options.set_env[appdb::kRegistryEnv] = pool_.registry();
        options.set_env["DCT_LOG"] = "file:" + log_;
        options.set_env["RESTIC_CACHE_DIR"] = pool_.dir().file("restic-cache");
        return kt::run_program(kst::shadow_binary(), args, options);
    }

    // offsite init: the repository made and remembered by the pool.
    void init(kt::RunOptions options = kt::RunOptions()) {
        const kt::RunResult r = offsite({"init"}, options);
        ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    }

    // The ids of the pool's snapshots, oldest first.
    std::vector<std::string> snapshot_ids() {
        const kt::RunResult r = offsite({"snapshots", "--json"});
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        std::vector<std::string> ids;
        const auto doc = ktool::json::parse(r.out, nullptr, false);
        if (!doc.is_object()) return ids;
        for (const auto& s : doc["snapshots"]) ids.push_back(s["id"].get<std::string>());
        return ids;
    }

    // restic as anyone holding the pool's [Offsite] configuration can run
    // it, through the runner the push uses; stopped at the first refusal.
    koffsite::ResticRun restic_as_the_pool(const std::vector<std::string>& args) {
        koffsite::OffsiteConfig config;
        std::string reason;
        EXPECT_EQ(CR_STATUS_OK, koffsite::read_offsite_config(pool_.config(), &config, &reason)) << reason;
        setenv("RESTIC_CACHE_DIR", pool_.dir().file("restic-cache").c_str(), 1);
        return koffsite::Restic(config).run(args, [](const std::string& line) {
            return line.find("403 Forbidden") != std::string::npos ? "refused" : "";
        });
    }

    void lose_the_server() {
        ASSERT_EQ(0, wa_deletetree(pool_.root()));
        ASSERT_EQ(0, wa_deletetree(shadow_root_));
    }

    std::string db(const std::string& dir) const { return dir + "/app.db"; }

    // The shadow's tree less the record of runs, which a failed push writes too.
    std::map<std::string, std::string> shadow_tree_less_record() const {
        auto tree = kshadowt::snapshot(shadow_root_);
        tree.erase(dct::pool_layout::run_record_file(shadow_root_));
        return tree;
    }

    std::string store_, pass_, log_, base_config_;
};

TEST_F(AppendOnlyTest, TheServerCannotDestroyTheHistoryAndThePoolComesBack) {
    kt::RcloneServer::Options append_only;
    append_only.append_only = true;
    kt::RcloneServer server(store_, append_only);
    ASSERT_TRUE(server.ok()) << server.error();
    configure(server.url("pool"), "AppendOnly = yes\nKeepLast = 1\n");
    const std::string shown = "rest:http://kavrel:***@127.0.0.1:" + std::to_string(server.port()) + "/pool";
    // restic is run through a wrapper that notes its command lines.
    const std::string bin = pool_.dir().file("bin"), calls = pool_.dir().file("calls");
    kt::make_dirs(bin);
    kt::write_file(bin + "/restic",
                   "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> " + calls + "\nexec /usr/bin/restic \"$@\"\n");
    chmod((bin + "/restic").c_str(), 0755);
    kt::RunOptions wrapped;
    wrapped.set_env["PATH"] = bin + ":/usr/bin:/bin";
    std::string printed;

    kt::RunResult r = offsite({"init"}, wrapped);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("offsite init: " + shown + " created, id ")) << r.out;
    printed += r.out + r.err;
    r = offsite({"push"}, wrapped);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    const std::string shown_pattern = std::regex_replace(shown, std::regex("[*.]"), "\\$&");
    EXPECT_TRUE(std::regex_search(r.out, std::regex("offsite push: snapshot [0-9a-f]{8} in " + shown_pattern +
                                                    ": 2 databases, 5 rows as of [0-9T:Z-]+, [0-9]+ bytes added, "
                                                    "retention left to the repository's host\n$")))
        << r.out;
    EXPECT_EQ("", r.err);
    printed += r.out + r.err;
    build({{"c3", "p3", 2}});
    r = offsite({"push", "--json"}, wrapped);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    const auto pushed = ktool::json::parse(r.out);
    EXPECT_EQ(true, pushed["summary"]["append_only"]);
    EXPECT_EQ(0, pushed["summary"]["forgotten"]);
    printed += r.out + r.err;
    const std::vector<std::string> both = snapshot_ids();
    ASSERT_EQ(2u, both.size());

    // Whoever holds the pool's configuration may not delete: each attempt is
    // refused, and every snapshot survives.
    for (const std::vector<std::string>& attack :
         {std::vector<std::string>{"forget", "--keep-last", "1", "--prune"}, {"forget", both[0], both[1]}}) {
        const koffsite::ResticRun run = restic_as_the_pool(attack);
        EXPECT_FALSE(run.ok());
        EXPECT_NE(std::string::npos, run.stop_line.find("403 Forbidden")) << run.err;
    }
    EXPECT_EQ(both, snapshot_ids());

    // Checking and restoring need only reading (and the locks restic takes).
    r = offsite({"check"}, wrapped);
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(": all well\n")) << r.out;
    printed += r.out + r.err;
    const std::set<std::string> ids1 = backup_ids(db(p1_)), ids2 = backup_ids(db(p2_));
    const std::set<std::string> ids3 = backup_ids(db(pool_.catalog_dir(1, "c3", "p3")));
    lose_the_server();
    r = offsite({"restore", "latest"}, wrapped);
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    printed += r.out + r.err;
    EXPECT_NE(std::string::npos, r.out.find("3 databases: 3 shadows restored, 3 databases rebuilt, 0 kept, 0 problems"))
        << r.out;
    EXPECT_EQ(ids1, backup_ids(db(p1_)));
    EXPECT_EQ(ids2, backup_ids(db(p2_)));
    EXPECT_EQ(ids3, backup_ids(db(pool_.catalog_dir(1, "c3", "p3"))));
    EXPECT_EQ(0, kt::run_program(kst::shadow_binary(), {"verify"}, [&] {
                     kt::RunOptions o;
                     o.set_env[appdb::kRegistryEnv] = pool_.registry();
                     return o;
                 }()).exit_status);

    // The REST password was on no command line of restic, in no output and
    // no log record; the repository's password stayed in its file.
    const std::string called = kt::read_file(calls);
    EXPECT_GE(std::count(called.begin(), called.end(), '\n'), 6) << called;
    EXPECT_NE(std::string::npos, called.find(bin + "/restic --password-file " + pass_ + " backup ")) << called;
    for (const std::string& text : {called, printed, kt::read_file(log_)}) {
        EXPECT_EQ(std::string::npos, text.find(append_only.password)) << text;
        EXPECT_EQ(std::string::npos, text.find("battery")) << text;
    }
    EXPECT_NE(std::string::npos, kt::read_file(log_).find(shown)) << kt::read_file(log_);
    // The configuration holds the REST password: a file others may read is
    // warned about, one they may not is not.
    const std::string warning = "kavrel-shadow offsite: [Offsite] Repository in " + pool_.config() +
                                " holds a password and other users may read the file (mode 0644): make it 0640";
    EXPECT_NE(std::string::npos, kt::read_file(log_).find("WARNING [0] " + warning + "\n")) << kt::read_file(log_);
    chmod(pool_.config().c_str(), 0640);
    kt::write_file(log_, "");
    ASSERT_EQ(0, offsite({"snapshots"}).exit_status);
    EXPECT_EQ(std::string::npos, kt::read_file(log_).find("holds a password")) << kt::read_file(log_);
}

TEST_F(AppendOnlyTest, ForgetOnTheRepositorysSideAppliesTheRule) {
    kt::RcloneServer::Options append_only, deleting;
    append_only.append_only = true;
    kt::RcloneServer pool_side(store_, append_only), host_side(store_, deleting);
    ASSERT_TRUE(pool_side.ok()) << pool_side.error();
    ASSERT_TRUE(host_side.ok()) << host_side.error();
    configure(pool_side.url("pool"), "AppendOnly = yes\n");
    init();
    kt::RunResult r = offsite({"push"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;

    // Older snapshots of the pool, as earlier pushes would have left them:
    // ten days ago, twice three days ago, one day ago.
    const std::string older = pool_.dir().file("older");
    kt::make_dirs(older);
    kt::write_file(older + "/MANIFEST.json", "{}\n");
    const std::vector<time_t> times = {noon_days_ago(10, 0), noon_days_ago(3, 0), noon_days_ago(3, 1),
                                       time(nullptr) - 86400};
    for (time_t t : times) {
        const koffsite::ResticRun made = restic_as_the_pool(
            {"backup", "--tag", koffsite::pool_tag(pool_.root()), "--time", local_time(t), older});
        ASSERT_TRUE(made.ok()) << made.err;
    }
    const std::vector<std::string> all = snapshot_ids();
    ASSERT_EQ(5u, all.size());  // oldest first: -10d, -3d, -3d+1h, -1d, the push

    // On the repository's side: keep the newest, every snapshot of two days
    // and the newest of each day for five.
    configure(host_side.url("pool"), "KeepLast = 1\nKeepAllDays = 2\nKeepDailyDays = 5\n");
    const std::string shown = "rest:http://kavrel:***@127.0.0.1:" + std::to_string(host_side.port()) + "/pool";
    const std::string rule = "keep last 1, every snapshot of 2 days, the newest of each day for 5 days";
    r = offsite({"forget", "--dry-run"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("would remove  " + all[0].substr(0, 8) + "  ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("would remove  " + all[1].substr(0, 8) + "  ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("keep          " + all[2].substr(0, 8) + "  ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("offsite forget --dry-run: 3 kept, 2 to remove of pool " + pool_.root() +
                                            " in " + shown + " (" + rule + ")\n"))
        << r.out;
    EXPECT_EQ(all, snapshot_ids());

    r = offsite({"forget", "--json"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    const auto doc = ktool::json::parse(r.out);
    EXPECT_EQ(2, doc["summary"]["removed"]);
    EXPECT_EQ(3, doc["summary"]["kept"]);
    EXPECT_EQ(rule, doc["summary"]["rule"]);
    std::set<std::string> removed;
    for (const auto& s : doc["snapshots"]) {
        if (s["action"] == "remove") removed.insert(s["id"].get<std::string>());
    }
    EXPECT_EQ((std::set<std::string>{all[0], all[1]}), removed);
    EXPECT_EQ((std::vector<std::string>{all[2], all[3], all[4]}), snapshot_ids());

    // The pool's own side may not: one line with restic's reason.
    configure(pool_side.url("pool"), "KeepLast = 1\n");
    r = offsite({"forget"});
    EXPECT_EQ(1, r.exit_status) << r.out << r.err;
    EXPECT_EQ(0u, r.err.find("kavrel-shadow: offsite forget: restic forget was stopped (the repository refuses "
                             "deletion): Remove(<snapshot/"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("403 Forbidden")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ((std::vector<std::string>{all[2], all[3], all[4]}), snapshot_ids());

    // A push that was not told finds out from the refusal, says so once and
    // succeeds: its snapshot is stored.
    r = offsite({"push"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("offsite push: the repository refuses deletion: retention is left to the repository's host "
                         "(set [Offsite] AppendOnly = yes to stop asking)\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" bytes added, retention left to the repository's host\n")) << r.out;
    EXPECT_EQ(4u, snapshot_ids().size());
}

TEST_F(AppendOnlyTest, OverTlsWithTheServersCertificate) {
    kt::RcloneServer::Options tls;
    tls.append_only = true;
    tls.tls = true;
    kt::RcloneServer server(store_, tls);
    ASSERT_TRUE(server.ok()) << server.error();
    configure(server.url("pool"), "AppendOnly = yes\n");
    kt::RunResult r = offsite({"init"});
    EXPECT_EQ(3, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("x509: certificate signed by unknown authority")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;

    configure(server.url("pool"), "AppendOnly = yes\nCACertFile = " + server.ca_file() + "\n");
    init();
    r = offsite({"push"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" in rest:https://kavrel:***@127.0.0.1:")) << r.out;
    const std::set<std::string> ids1 = backup_ids(db(p1_)), ids2 = backup_ids(db(p2_));
    lose_the_server();
    r = offsite({"restore", "latest"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(ids1, backup_ids(db(p1_)));
    EXPECT_EQ(ids2, backup_ids(db(p2_)));

    configure(server.url("pool"), "AppendOnly = yes\nCACertFile = " + pool_.dir().file("none.pem") + "\n");
    r = offsite({"snapshots"});
    EXPECT_EQ(3, r.exit_status);
    EXPECT_EQ(0u, r.err.find("kavrel-shadow: [Offsite] CACertFile " + pool_.dir().file("none.pem") + ": " +
                             strerror(ENOENT) + " (log records went to "))
        << r.err;
}

TEST_F(AppendOnlyTest, AServerGoneInThePushIsExitOneAndTheNextPushWorks) {
    kt::RcloneServer::Options append_only;
    append_only.append_only = true;
    kt::RcloneServer server(store_, append_only);
    ASSERT_TRUE(server.ok()) << server.error();
    // Through a relay that dies when restic begins to upload data: the
    // repository was made before, by offsite init.
    kt::CuttingProxy relay(server.port(), "POST /pool/data/");
    ASSERT_TRUE(relay.ok());
    const std::string via_relay = "rest:http://kavrel:" + append_only.password + "@127.0.0.1:" +
                                  std::to_string(relay.port()) + "/pool";
    configure(via_relay, "AppendOnly = yes\nRetryLimit = 1\n");
    init();
    const auto db_tree = kshadowt::snapshot(pool_.root());
    const auto shadow_tree = kshadowt::snapshot(shadow_root_);
    kt::RunResult r = offsite({"push"});
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(1, r.exit_status) << r.out << r.err;
    EXPECT_EQ(0u, r.err.find("kavrel-shadow: offsite push: restic backup was stopped (the repository failed more "
                             "often than [Offsite] RetryLimit 1 allows): "))
        << r.err;
    // restic's reason: its request to the server that went away.
    EXPECT_NE(std::string::npos, r.err.find("returned error, retrying after")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("@127.0.0.1:" + std::to_string(relay.port()) + "/pool/")) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(append_only.password)) << r.err;
    EXPECT_EQ(db_tree, kshadowt::snapshot(pool_.root()));
    EXPECT_EQ(shadow_tree, shadow_tree_less_record());

    configure(server.url("pool"), "AppendOnly = yes\n");
    r = offsite({"push"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(": 2 databases, 5 rows as of ")) << r.out;
    EXPECT_EQ(1u, snapshot_ids().size());
}

TEST_F(AppendOnlyTest, AWrongRestPasswordIsExitThreeInOneLine) {
    kt::RcloneServer::Options append_only;
    append_only.append_only = true;
    kt::RcloneServer server(store_, append_only);
    ASSERT_TRUE(server.ok()) << server.error();
    configure(server.url("pool", "not-the-password"), "AppendOnly = yes\n");
    const auto shadow_tree = kshadowt::snapshot(shadow_root_);
    const kt::RunResult r = offsite({"push"});
    EXPECT_EQ(3, r.exit_status) << r.out << r.err;
    EXPECT_EQ(0u, r.err.find("kavrel-shadow: restic cat config failed (exit status 1): Fatal: unable to open config "
                             "file: unexpected HTTP response (401): 401 Unauthorized (log records went to "))
        << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err + kt::read_file(log_)).find("not-the-password"));
    EXPECT_EQ(shadow_tree, shadow_tree_less_record());
    // Nothing was made in the store.
    EXPECT_NE(0, access((store_ + "/pool/config").c_str(), F_OK));
}

}  // namespace
