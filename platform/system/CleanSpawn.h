#pragma once
// posix_spawn for the programs we start: the child begins with no blocked signals and every
// signal at its default action, whatever this process has blocked or ignored (a Qt thread's mask,
// SIGPIPE ignored), so a script or helper behaves as it does from a terminal. extraFlags adds
// spawn flags (POSIX_SPAWN_SETSID). Answers posix_spawn's result.

#include <spawn.h>

int cleanSpawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, char* const argv[],
               char* const envp[], short extraFlags = 0);
