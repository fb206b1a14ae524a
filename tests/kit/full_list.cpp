#include "full_list.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

#include "child.hpp"

namespace testkit {

std::string WithUngrowableList(const std::function<std::string(STR_LIST **ppList)> &fn)
{
#if defined(__SANITIZE_ADDRESS__)
    return "unbound: the sanitizer's allocator does not honour an address-space limit";
#endif
    return InChild([&]() -> std::string {
        constexpr int kBlock = 64 << 20;
        STR_LIST *pList = QLIBCListAlloc(kBlock);
        if (!pList)
            return "child failed: no list";
        // Gap items up to the block's end, so the next appends soon have to double it.
        const int nGap = (pList->cbFree - 64) / static_cast<int>(sizeof(char *));
        if (QLIBCListInsert(&pList, nGap - 1, "x") < 0)
            return "child failed: fill";
        std::FILE *statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        const bool bRead = statm && std::fscanf(statm, "%lu", &pages) == 1;
        if (statm)
            std::fclose(statm);
        if (!bRead)
            return "child failed: statm";
        // Room for the small allocations of the code under test, not for a second block.
        struct rlimit lim;
        if (::getrlimit(RLIMIT_AS, &lim) != 0)
            return "child failed: getrlimit";
        lim.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (32 << 20);
        if (::setrlimit(RLIMIT_AS, &lim) != 0)
            return "child failed: setrlimit";
        void *probe = std::malloc(2 * static_cast<size_t>(kBlock));
        if (probe) {
            std::free(probe);
            return "unbound: an address-space limit does not bind in this process";
        }
        return fn(&pList);
    });
}

} // namespace testkit
