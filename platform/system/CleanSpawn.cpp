/*
 * Fills a spawn attribute object with an empty mask and a full default set, hands it to
 * posix_spawn and frees it whatever the result.
 */
#include "CleanSpawn.h"

#include <csignal>

int cleanSpawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
               char* const envp[], short extraFlags)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags posix_spawn ignores the two signal sets stored above.
    posix_spawnattr_setflags(&attr, short(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
    const int rc = posix_spawn(pid, path, actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return rc;
}
