// A small service without a network, for the crash tests: reads one input
// per line from stdin, runs it through the queue logic, commits the
// changes to the store, then "sends" the stanzas by writing one line each
// to stdout (flushed at once).
//
//   pzservice_store_driver DATABASE [--die-after-commit N]
//       [--die-at-write N] [--durability process|power]
//       [--checkpoint-pages N] [--lose-unsynced yes|no]
//
// Input lines: "request FROM CHANNEL ID", "cancel FROM CHANNEL ID",
// "ack FROM CLIENT ID", "tick". Input n runs at the time n seconds after
// a fixed start. With --die-after-commit N the process kills itself with
// SIGKILL right after the Nth commit, before that input's stanzas go out.
// SQLite's files are reached through a VFS that counts every write,
// truncation and sync of every file; with --die-at-write N the process
// kills itself with SIGKILL at the Nth of them, before it is done.
// With --lose-unsynced yes it first puts every file back as it was at its
// last sync: a power loss at that moment. --checkpoint-pages sets how full
// the -wal grows before a checkpoint.
// Output lines: "answer ID result" or "answer ID error CONDITION" for the
// replies; "push TO ..." for everything else; at a normal end, "writes N"
// with the count of writes, truncations and syncs.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/database/sqlite_store.h"
#include "service/logic/queue_logic.h"
#include "wire/namespaces.h"
#include "wire/stanza.h"

namespace {

// ---- a VFS that counts writes and syncs -------------------------------

long g_writes = 0;
long g_die_at_write = -1;
bool g_lose_unsynced = false;

// For --lose-unsynced: how to put back what was written to a file since
// its last sync. Kept by path, so that it works after a close too.
struct Unsynced {
  int64_t size = 0;  // the size at the last sync
  // (offset, the bytes that were there), in the order written.
  std::vector<std::pair<int64_t, std::string>> overwritten;
};
std::map<std::string, Unsynced> g_unsynced;

// Puts every file back as it was at its last sync, the way a power loss
// drops what the operating system had not yet written to the disk.
void LoseUnsynced() {
  for (auto& [path, unsynced] : g_unsynced) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;  // deleted since
    for (auto it = unsynced.overwritten.rbegin();
         it != unsynced.overwritten.rend(); ++it) {
      if (pwrite(fd, it->second.data(), it->second.size(), it->first) < 0) {
        std::abort();
      }
    }
    if (ftruncate(fd, unsynced.size) != 0) std::abort();
    close(fd);
  }
}

// Counts one write, truncation or sync; the Nth kills the process first.
void CountWrite() {
  if (++g_writes != g_die_at_write) return;
  if (g_lose_unsynced) LoseUnsynced();
  raise(SIGKILL);
}

sqlite3_vfs* g_real_vfs = nullptr;

// The VFS's file: its methods, then the real VFS's file in the same
// allocation (szOsFile covers both).
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // owned; null for a file without a name
};

// Before `length` bytes at `offset` of `file` change: keeps what is there
// (for --lose-unsynced).
void KeepUnsynced(sqlite3_file* file, int64_t offset, int64_t length) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  if (!g_lose_unsynced || counting->path == nullptr) return;
  sqlite3_file* real = counting->real;
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) std::abort();
  auto [entry, fresh] = g_unsynced.try_emplace(*counting->path);
  if (fresh) entry->second.size = size;
  int64_t end = std::min<int64_t>(offset + length, size);
  if (end <= offset) return;
  std::string old(static_cast<size_t>(end - offset), '\0');
  if (real->pMethods->xRead(real, old.data(), static_cast<int>(old.size()),
                            offset) != SQLITE_OK) {
    std::abort();
  }
  entry->second.overwritten.emplace_back(offset, std::move(old));
}

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<CountingFile*>(file)->real;
}

int FileClose(sqlite3_file* f) {
  delete reinterpret_cast<CountingFile*>(f)->path;
  return Real(f)->pMethods->xClose(Real(f));
}
int FileRead(sqlite3_file* f, void* data, int n, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), data, n, offset);
}
int FileWrite(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
  CountWrite();
  KeepUnsynced(f, offset, n);
  return Real(f)->pMethods->xWrite(Real(f), data, n, offset);
}
int FileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  CountWrite();
  KeepUnsynced(f, size, INT64_MAX / 2);
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int FileSync(sqlite3_file* f, int flags) {
  CountWrite();
  int rc = Real(f)->pMethods->xSync(Real(f), flags);
  auto* counting = reinterpret_cast<CountingFile*>(f);
  if (rc == SQLITE_OK && counting->path != nullptr) {
    g_unsynced.erase(*counting->path);
  }
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int FileLock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xLock(Real(f), level);
}
int FileUnlock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xUnlock(Real(f), level);
}
int FileCheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int FileSectorSize(sqlite3_file* f) {
  return Real(f)->pMethods->xSectorSize(Real(f));
}
int FileDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int FileShmMap(sqlite3_file* f, int page, int size, int extend,
               void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int FileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void FileShmBarrier(sqlite3_file* f) {
  Real(f)->pMethods->xShmBarrier(Real(f));
}
int FileShmUnmap(sqlite3_file* f, int delete_flag) {
  return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag);
}
int FileFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), offset, n, out);
}
int FileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

const sqlite3_io_methods kCountingMethods = {
    3,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    FileShmMap,
    FileShmLock,
    FileShmBarrier,
    FileShmUnmap,
    FileFetch,
    FileUnfetch,
};

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags) {
  auto* counting = reinterpret_cast<CountingFile*>(file);
  counting->real = reinterpret_cast<sqlite3_file*>(counting + 1);
  counting->path = nullptr;
  int rc =
      g_real_vfs->xOpen(g_real_vfs, name, counting->real, flags, out_flags);
  file->pMethods =
      counting->real->pMethods != nullptr ? &kCountingMethods : nullptr;
  if (file->pMethods != nullptr && name != nullptr) {
    counting->path = new std::string(name);
  }
  return rc;
}
int VfsDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real_vfs->xDelete(g_real_vfs, name, sync_dir);
}
int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real_vfs->xAccess(g_real_vfs, name, flags, out);
}
int VfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real_vfs->xFullPathname(g_real_vfs, name, n, out);
}
int VfsRandomness(sqlite3_vfs*, int n, char* out) {
  return g_real_vfs->xRandomness(g_real_vfs, n, out);
}
int VfsSleep(sqlite3_vfs*, int microseconds) {
  return g_real_vfs->xSleep(g_real_vfs, microseconds);
}
int VfsCurrentTime(sqlite3_vfs*, double* out) {
  return g_real_vfs->xCurrentTime(g_real_vfs, out);
}
int VfsGetLastError(sqlite3_vfs*, int n, char* out) {
  return g_real_vfs->xGetLastError(g_real_vfs, n, out);
}
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real_vfs->xCurrentTimeInt64(g_real_vfs, out);
}

sqlite3_vfs g_counting_vfs;

// Makes the counting VFS the default, over the one that was.
bool RegisterCountingVfs() {
  g_real_vfs = sqlite3_vfs_find(nullptr);
  if (g_real_vfs == nullptr || g_real_vfs->iVersion < 2) return false;
  g_counting_vfs = sqlite3_vfs{};
  g_counting_vfs.iVersion = 2;
  g_counting_vfs.szOsFile =
      static_cast<int>(sizeof(CountingFile)) + g_real_vfs->szOsFile;
  g_counting_vfs.mxPathname = g_real_vfs->mxPathname;
  g_counting_vfs.zName = "pzservice-counting";
  g_counting_vfs.xOpen = VfsOpen;
  g_counting_vfs.xDelete = VfsDelete;
  g_counting_vfs.xAccess = VfsAccess;
  g_counting_vfs.xFullPathname = VfsFullPathname;
  g_counting_vfs.xRandomness = VfsRandomness;
  g_counting_vfs.xSleep = VfsSleep;
  g_counting_vfs.xCurrentTime = VfsCurrentTime;
  g_counting_vfs.xGetLastError = VfsGetLastError;
  g_counting_vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  return sqlite3_vfs_register(&g_counting_vfs, 1) == SQLITE_OK;
}

// ---- the service ---------------------------------------------------------

constexpr pzservice::Millis kStart = 1714566896000;

pzservice::LogicSettings Settings() {
  pzservice::LogicSettings settings;
  settings.component_jid = "queue.example.com";
  settings.channels["support"].agents = {"alice@example.com"};
  settings.channels["support"].max_waiting = 1000000;
  settings.rate_per_second = 1e9;
  settings.rate_burst = 1e9;
  return settings;
}

pzwire::Stanza Iq(const std::string& from, const std::string& type,
                  const std::string& act, const std::string& key,
                  const std::string& value, const std::string& id) {
  pzwire::Stanza iq("iq");
  iq.SetAttribute("from", from);
  iq.SetAttribute("to", "queue.example.com");
  iq.SetAttribute("type", type);
  iq.SetAttribute("id", id);
  iq.AddChild(pzwire::Stanza("pz", pzwire::kQueueNs))
      .SetAttribute("act", act)
      .SetAttribute(key, value);
  return iq;
}

void Send(const pzservice::Output& out) {
  for (const pzwire::Stanza& stanza : out.stanzas) {
    const std::string* type = stanza.FindAttribute("type");
    const std::string* id = stanza.FindAttribute("id");
    const std::string* to = stanza.FindAttribute("to");
    if (*type == "result") {
      std::printf("answer %s result\n", id->c_str());
    } else if (*type == "error") {
      std::printf("answer %s error %s\n", id->c_str(),
                  stanza.children().at(0).children().at(0).name().c_str());
    } else {
      std::printf("push %s\n", to->c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long die_after = -1;
  long checkpoint_pages = -1;
  pzservice::Durability durability = pzservice::Durability::kProcess;
  bool usage = argc < 2 || argc % 2 != 0;
  for (int i = 2; i + 1 < argc && !usage; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--die-after-commit") {
      die_after = std::atol(value.c_str());
    } else if (flag == "--die-at-write") {
      g_die_at_write = std::atol(value.c_str());
    } else if (flag == "--lose-unsynced") {
      g_lose_unsynced = value == "yes";
    } else if (flag == "--checkpoint-pages") {
      checkpoint_pages = std::atol(value.c_str());
    } else if (flag == "--durability" &&
               (value == "process" || value == "power")) {
      durability = value == "power" ? pzservice::Durability::kPower
                                    : pzservice::Durability::kProcess;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s DATABASE [--die-after-commit N] [--die-at-write N]"
                 " [--durability process|power] [--checkpoint-pages N]"
                 " [--lose-unsynced yes|no]\n",
                 argv[0]);
    return 2;
  }
  if (!RegisterCountingVfs()) {
    std::fprintf(stderr, "cannot register the counting VFS\n");
    return 1;
  }
  std::string error;
  auto store = pzservice::SqliteStore::Open(argv[1], durability, &error);
  if (store == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (checkpoint_pages > 0) {
    store->TEST_AutoCheckpoint(static_cast<int>(checkpoint_pages));
  }
  pzservice::PersistedState state;
  if (!store->Load(&state, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  pzservice::QueueLogic logic(Settings());
  long commits = 0;
  // False when the commit failed (the error is on stderr).
  auto commit_and_send = [&](const pzservice::Output& out) {
    if (store->Commit(out.changes, &error) != pzservice::StoreStatus::kOk) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    if (!out.changes.empty() && ++commits == die_after) raise(SIGKILL);
    Send(out);
    return true;
  };
  if (!commit_and_send(logic.Load(state, kStart))) return 1;
  std::string line;
  long n = 0;
  while (std::getline(std::cin, line)) {
    ++n;
    pzservice::Millis now = kStart + n * 1000;
    std::istringstream words(line);
    std::string op, from, arg, id;
    words >> op >> from >> arg >> id;
    bool committed = true;
    if (op == "request") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "get", "request", "channel", arg, id), now));
    } else if (op == "cancel") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "set", "cancel", "channel", arg, id), now));
    } else if (op == "ack") {
      committed = commit_and_send(
          logic.HandleIq(Iq(from, "set", "ack", "client", arg, id), now));
    } else if (op == "tick") {
      committed = commit_and_send(logic.Tick(now));
    }
    if (!committed) return 1;
  }
  store.reset();
  std::printf("writes %ld\n", g_writes);
  return 0;
}
