// Costs of the installer's file work, each against a reference measured in the same run.
//  file_md5: the MD5 of a 256 MiB file (FileMD5) ÷ the same with md5sum, as speed (reference
//    time ÷ ours). Target: at least 0.5.
//  backup_copy: CopyTree backup of a 2000-file tree ÷ cp -a of the same tree. Target: at most 2.
//  rollback_unchanged: a restore over an unchanged tree ÷ a restore over an emptied one (the full
//    restore). Shows what skipping equal files saves.
// The first argument, when given, is the file size in MiB for file_md5 (default 256).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchRatio.h"
#include "CTreeCopier.h"
#include "CUpdater.h"
#include "log/CLogger.h"

namespace {
std::string MakeTempDir() {
    char buffer[] = "/tmp/bench-installer.XXXXXX";
    const char* made = mkdtemp(buffer);
    return made ? made : "";
}

int Run(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

int main(int argc, char** argv) {
    int mib = argc > 1 ? std::atoi(argv[1]) : 256;
    if (mib <= 0) mib = 256;
    std::string dir = MakeTempDir();
    if (dir.empty()) return 1;
    CLogger logger;
    CTreeCopier copier(&logger);

    // file_md5
    std::string big = dir + "/big";
    Run("head -c " + std::to_string(mib) + "M /dev/urandom > '" + big + "'");
    double ours = 0, reference = 0;
    std::string sink;
    benchratio::BestOf(
        3, [&] { sink = CUpdater::FileMD5(big); }, [&] { Run("md5sum '" + big + "' > /dev/null"); }, ours, reference);
    benchratio::Print("file_md5", reference / ours, ours, reference, "s");
    Run("rm -f '" + big + "'");

    // A tree of 2000 small files in 40 folders.
    std::string tree = dir + "/tree";
    Run("mkdir -p '" + tree + "' && cd '" + tree +
        "' && for d in $(seq 1 40); do mkdir d$d; for f in $(seq 1 50); do echo \"$d $f\" > d$d/f$f; done; done");
    std::string copy = dir + "/copy";
    benchratio::BestOf(
        3,
        [&] {
            Run("rm -rf '" + copy + "'");
            copier.CopyTree(tree, copy, false);
        },
        [&] {
            Run("rm -rf '" + copy + "'");
            Run("cp -a '" + tree + "' '" + copy + "'");
        },
        ours, reference);
    // Both sides include the same rm -rf; the ratio is still a fair upper bound on ours.
    benchratio::Print("backup_copy", ours / reference, ours, reference, "s");

    // rollback_unchanged
    Run("rm -rf '" + copy + "' && cp -a '" + tree + "' '" + copy + "'");
    std::string empty = dir + "/empty";
    benchratio::BestOf(
        3, [&] { copier.CopyTree(tree, copy, true); },
        [&] {
            Run("rm -rf '" + empty + "' && mkdir '" + empty + "'");
            copier.CopyTree(tree, empty, true);
        },
        ours, reference);
    benchratio::Print("rollback_unchanged", ours / reference, ours, reference, "s");

    Run("rm -rf '" + dir + "'");
    return 0;
}
