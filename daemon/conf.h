// Settings: the pair table read from the configuration file and the settings globals.
// Written only by the main thread (start-up and reload); every other thread reads the globals
// without a lock and takes the value current when it reads.
#pragma once

#include <cstddef>

inline constexpr int CONF_MAX_ITEMS = 512;
inline constexpr int CONF_LINE_MAX = 511;

struct confItem {
    char* variable;
    char* value;
};

struct confArray {
    confItem item[CONF_MAX_ITEMS];
    int count;
};

extern confArray cfgArray;

// The nine documented settings.
extern int cfgServerPort;
extern int cfgMaxUsers;
extern int cfgRunMode;          // 1 daemon, 2 ttys
extern int cfgSecureMode;
extern int cfgAggregationType;  // 1 router, 2 ap
extern int cfgStaticArp;
extern int cfgFwQueueStart;
extern int cfgFwQueuePipeStart;
extern int cfgFwStart;
extern int cfgFwRuleset;
extern char cfgPidfile[256];

// Settings added beside them; each defaults to the documented behaviour.
extern char cfgCert[256];
extern char cfgKey[256];
extern char cfgCafile[256];
extern char cfgFwScript[256];
extern char cfgListen[64];
extern char cfgAllow[512];
extern char cfgPlatform[256];
extern int cfgAccountPeriod;
extern int cfgLogStderr;

int conf_read(const char* cfgfile);
void conf_use();
const char* get_conf_value(const char* var);
void set_int_cfgvariable(const char* var, int* val);
void set_str_cfgvariable(const char* var, char* val, size_t size);
int set_cfgpair(const char* variable, const char* value);
int prepare_value(char* value);
