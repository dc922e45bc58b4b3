// Precompiled for the test programs: what every library gets, and GoogleTest.
#pragma once

#include "Common.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#if __has_include(<QtCore/QTemporaryDir>)
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#endif
