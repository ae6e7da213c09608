/* The PECI driver stand-in; see peci_sim.h. */
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "peci_sim.h"

#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The one request sim_ioctl serves on a simulated descriptor; other requests there fail with
   ENOTTY. */
#define SIM_IOC_XFER 0x80047000UL
#define SIM_PATH_PREFIX "/dev/peci"
/* Nodes 0 to 255 can exist. A higher number still counts as a node path, but open_node refuses it
   with ENOENT. */
#define SIM_NODE_COUNT 256
/* Bounds fd_node, which is indexed by descriptor. open_node gives back a descriptor at or above
   this and fails with EMFILE. */
#define SIM_FD_LIMIT 65536
#define SIM_STORE_SIZE 512
#define SIM_PATH_SIZE 32

#define CC_SUCCESS 0x40
#define CC_INVALID 0x90
#define STATUS_FAILED 0x80

/* Record offsets, as the driver knows them. */
enum {
    R_CLIENT = 0,
    R_DEV_INDEX = 1,
    R_DOMAIN = 2,
    R_WRITE_LEN = 3,
    R_WRITE_DATA = 4,
    R_READ_LEN = 36,
    R_READ_DATA = 37,
    R_STATUS = 74,
    /* Size of both data areas: write data fills offsets 4 to 35, right up to R_READ_LEN at 36, and
       read data fills 37 to 68. transfer_locked checks both lengths against it before it copies
       anything. */
    DATA_MAX = 32,
};

/* Part of a stored value's identity, so equal key bytes in two command families do not meet. */
enum store_kind { KIND_PKG = 1, KIND_MSR, KIND_PCI, KIND_PCI_LOCAL };

/* One value written by a command. It holds 8 bytes even after a shorter write: the bytes that were
   not written keep the pattern find_stored put there. */
struct stored {
    uint8_t kind;
    uint32_t key;
    uint8_t value[8];
};

/* A slot is free while present is 0. The first stored_count entries of store are in use, in the
   order they were first written. */
struct client {
    int present;
    uint8_t addr;
    uint8_t temp[2];
    uint8_t dib[8];
    int stored_count;
    struct stored store[SIM_STORE_SIZE];
};

/* Armed while remaining is not 0. take_fault counts a positive number down to 0 and leaves a
   negative one alone. */
struct fault {
    int value;
    int remaining; /* -1: forever */
};

/* Slot 0 is unused, so valid fault numbers are 1 to 5. The same number indexes state.faults and
   fault_names, so the names must stay in the order of the PECI_SIM_FAULT_ constants. */
#define FAULT_COUNT 6

struct sim_state {
    struct client clients[PECI_SIM_MAX_CLIENTS];
    uint8_t node_missing[SIM_NODE_COUNT];
    struct fault faults[FAULT_COUNT];
    /* Counts on past PECI_SIM_LOG_CAPACITY, though only the first records up to that capacity are
       kept. open_count works the same way. */
    int log_count;
    uint8_t log[PECI_SIM_LOG_CAPACITY][PECI_SIM_RECORD_SIZE];
    int16_t log_node[PECI_SIM_LOG_CAPACITY];
    int open_count;
    char open_path[PECI_SIM_LOG_CAPACITY][SIM_PATH_SIZE];
    int open_flags[PECI_SIM_LOG_CAPACITY];
    int16_t fd_node[SIM_FD_LIMIT]; /* node + 1 of a fake descriptor, 0: not ours */
    int fds_open;
    char log_path[256];
};

static struct sim_state state;
/* Guards state and is not recursive. Functions ending in _locked, and helpers such as find_client,
   take_fault and node_of_fd, expect the caller to hold it; calling this library's own open, close
   or ioctl with it held would deadlock. */
static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- the C library underneath ---- */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
/* The fortified variants take no mode argument. */
typedef int (*open2_fn)(const char *, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

static open_fn real_open;
static open_fn real_open64;
static open2_fn real_open_2;
static open2_fn real_open64_2;
static openat_fn real_openat;
static openat_fn real_openat64;
static ioctl_fn real_ioctl;
static ioctl_fn real_ioctl_time64;
static close_fn real_close;
static pthread_once_t real_once = PTHREAD_ONCE_INIT;

/* RTLD_NEXT starts the search after this library. A plain lookup could find the wrappers below,
   which would then call themselves. */
static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

/* Copies the pointer's bytes because ISO C defines no conversion from an object pointer to a
   function pointer. */
#define RESOLVE(var, name)                                                                         \
    do {                                                                                           \
        void *symbol = next_symbol(name);                                                          \
        memcpy(&(var), &symbol, sizeof symbol);                                                    \
    } while (0)

static void resolve_real(void) {
    RESOLVE(real_open, "open");
    RESOLVE(real_open64, "open64");
    RESOLVE(real_open_2, "__open_2");
    RESOLVE(real_open64_2, "__open64_2");
    RESOLVE(real_openat, "openat");
    RESOLVE(real_openat64, "openat64");
    RESOLVE(real_ioctl, "ioctl");
    RESOLVE(real_ioctl_time64, "__ioctl_time64");
    RESOLVE(real_close, "close");
    /* A C library without a separate 64-bit variant is served by the plain one. The two fortified
       pointers may stay NULL, and their wrappers test for that. */
    if (real_open64 == NULL)
        real_open64 = real_open;
    if (real_openat64 == NULL)
        real_openat64 = real_openat;
    if (real_ioctl_time64 == NULL)
        real_ioctl_time64 = real_ioctl;
}

/* Each wrapper calls this first, since another library's initialiser may open a file before
   peci_sim_init has run. pthread_once also makes a second thread wait until the pointers are
   filled in. */
static void ensure_real(void) {
    pthread_once(&real_once, resolve_real);
}

/* ---- helpers ---- */

static uint8_t crc8(const uint8_t *data, int length) {
    /* CRC-8 with polynomial 0x07, high bit first, starting from 0. For the single byte 0x01, seven
       shifts give 0x80 and the eighth drops the top bit and XORs in 0x07, so the result is 0x07. */
    uint8_t crc = 0;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (uint8_t)((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

/* N of "/dev/peci<N>" (digits only), or -1 for any other path. */
static int node_of_path(const char *path) {
    /* Without the terminating NUL, so 9 characters are compared. */
    size_t prefix = sizeof SIM_PATH_PREFIX - 1;
    if (path == NULL || strncmp(path, SIM_PATH_PREFIX, prefix) != 0)
        return -1;
    const char *digits = path + prefix;
    if (*digits == '\0')
        return -1;
    long node = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        /* The limit is tested before the multiplication, so node ends at 1000009 at most and fits
           an int. A longer number makes the path an ordinary one, which goes to the real open. */
        if (!isdigit((unsigned char)*c) || node > 100000)
            return -1;
        node = node * 10 + (*c - '0');
    }
    return (int)node;
}

/* The pointer leads into state, so it may be used only while the lock is held. */
static struct client *find_client(uint8_t addr) {
    for (int i = 0; i < PECI_SIM_MAX_CLIENTS; ++i) {
        if (state.clients[i].present && state.clients[i].addr == addr)
            return &state.clients[i];
    }
    return NULL;
}

/* Clears the whole slot, stored values included, so a reused slot shows nothing of the client that
   had it before. */
static void set_client_defaults(struct client *c, uint8_t addr) {
    /* Low byte first: 0xFD60 is -672 as a signed 16-bit number, and -672 / 64 is -10.5. */
    static const uint8_t temp[2] = {0x60, 0xFD}; /* -10.5 degrees below Tcontrol, 1/64 units */
    memset(c, 0, sizeof *c);
    c->present = 1;
    c->addr = addr;
    memcpy(c->temp, temp, sizeof temp);
    /* Device info: revision 0x01, then the address so answers show their client. */
    const uint8_t dib[8] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, addr};
    memcpy(c->dib, dib, sizeof dib);
}

/* Adding an address that is already there succeeds and leaves its temperature, device info and
   stored values alone. -1 means that no slot is free. */
static int add_client_locked(uint8_t addr) {
    if (find_client(addr) != NULL)
        return 0;
    for (int i = 0; i < PECI_SIM_MAX_CLIENTS; ++i) {
        if (!state.clients[i].present) {
            set_client_defaults(&state.clients[i], addr);
            return 0;
        }
    }
    return -1;
}

/* Descriptors handed out and the log file stay across a reset. */
static void reset_locked(void) {
    memset(state.clients, 0, sizeof state.clients);
    memset(state.node_missing, 0, sizeof state.node_missing);
    memset(state.faults, 0, sizeof state.faults);
    /* Zeroing the count is enough: the log readers refuse an index at or above it, so the old
       records can no longer be reached. */
    state.log_count = 0;
    state.open_count = 0;
    add_client_locked(0x30);
    add_client_locked(0x31);
}

/* Takes one use of a fault; 1 and its value when it fires. */
static int take_fault(int fault, int *value) {
    /* With remaining at 2 the fault fires on the next two calls and then stays quiet. When it does
       not fire, *value is left untouched. */
    struct fault *f = &state.faults[fault];
    if (f->remaining == 0)
        return 0;
    if (f->remaining > 0)
        --f->remaining;
    *value = f->value;
    return 1;
}

/* Looks for the value of this kind and key. With create set, a missing one is added and starts out
   as pattern. NULL means it is absent and was not to be created, or that the store is full. */
static struct stored *find_stored(struct client *c, uint8_t kind, uint32_t key, int create,
                                  const uint8_t pattern[8]) {
    for (int i = 0; i < c->stored_count; ++i) {
        if (c->store[i].kind == kind && c->store[i].key == key)
            return &c->store[i];
    }
    if (!create || c->stored_count == SIM_STORE_SIZE)
        return NULL;
    struct stored *s = &c->store[c->stored_count++];
    s->kind = kind;
    s->key = key;
    memcpy(s->value, pattern, 8);
    return s;
}

/* ---- the simulated processor ---- */

struct command {
    /* The command code without its domain bit, which transfer_locked ORs in before it compares. */
    uint8_t base;
    uint8_t kind;
    uint8_t write;      /* 1: a write command */
    uint8_t key_len;    /* request bytes after the host ID byte that form the key */
    uint8_t client_key; /* 1: the client address is the key's last byte */
};

/* Reads and writes of one family share a kind, so a read finds what the matching write stored. */
static const struct command commands[] = {
    {0xA0, KIND_PKG, 0, 3, 1},       {0xA4, KIND_PKG, 1, 3, 1},       {0xB0, KIND_MSR, 0, 3, 1},
    {0xB4, KIND_MSR, 1, 3, 1},       {0x60, KIND_PCI, 0, 4, 0},       {0x64, KIND_PCI, 1, 4, 0},
    {0xE0, KIND_PCI_LOCAL, 0, 3, 1}, {0xE4, KIND_PCI_LOCAL, 1, 3, 1},
};

static uint8_t domain_bit(uint8_t domain) {
    /* Domain 0 gives 0x01 and domain 1 gives 0x02, so the command with base 0xA0 is sent as 0xA1
       or 0xA2. Domains from 8 up add no bit. */
    return domain < 8 ? (uint8_t)(1u << domain) : 0;
}

/* Nothing above 8 may pass, since values and patterns are 8 bytes long and are copied with this
   length. */
static int valid_length(int d) {
    return d == 1 || d == 2 || d == 4 || d == 8;
}

/* Answers a command that carries a completion code. Returns 0, or -1 when
 * the transfer itself fails (a wrong FCS). */
static int answer_config(uint8_t *r, struct client *c, const struct command *cmd) {
    /* The caller has checked both lengths against DATA_MAX. The request is the command code, the
       host ID and retry byte, the key and, for a write, the data and a closing FCS byte. */
    uint8_t write_len = r[R_WRITE_LEN];
    uint8_t read_len = r[R_READ_LEN];
    const uint8_t *w = &r[R_WRITE_DATA];
    uint8_t *answer = &r[R_READ_DATA];
    int header = 2 + cmd->key_len; /* code, host ID and retry byte, key */
    /* Data bytes without the FCS of a write or the completion code of a read. With a 3-byte key
       the header is 5, so a write_len of 10 carries 4 bytes, and a read_len of 5 asks for 4. The
       result can be negative, which valid_length rejects. */
    int d = cmd->write ? write_len - header - 1 : read_len - 1;

    /* There is no room even for the completion code, so the transfer as a whole fails. */
    if (read_len < 1)
        return -1;
    /* A write gets back the completion code alone. A read request must end right after its key. */
    int ok = cmd->write ? (d >= 1 && valid_length(d) && read_len == 1)
                        : (write_len == header && valid_length(d));
    if (!ok) {
        /* A malformed request is still a completed transfer: the caller sees this code and not a
           failed status. */
        answer[0] = CC_INVALID;
        r[R_READ_LEN] = 1;
        return 0;
    }
    if (cmd->write) {
        /* The FCS covers the client address, both lengths and the write bytes before the FCS
           itself: 3 + (write_len - 1) = write_len + 2 bytes. */
        uint8_t fcs_input[DATA_MAX + 2];
        fcs_input[0] = r[R_CLIENT];
        fcs_input[1] = write_len;
        fcs_input[2] = read_len;
        memcpy(&fcs_input[3], w, (size_t)(write_len - 1));
        /* The last write byte must be the CRC with its top bit inverted. This runs before the
           completion fault is taken, so a request with a wrong FCS does not use one up. */
        if ((uint8_t)(crc8(fcs_input, write_len + 2) ^ 0x80) != w[write_len - 1])
            return -1;
    }

    int busy = 0;
    /* Taken before the store is touched, so a write answered with an injected code changes
       nothing, and a repeat of it acts as the first. */
    if (take_fault(PECI_SIM_FAULT_COMPLETION, &busy)) {
        memset(answer, 0, read_len);
        answer[0] = (uint8_t)busy;
        return 0;
    }

    /* A 3-byte key leaves k[3] free for the client address. Key bytes 01 02 03 sent to client 0x30
       make the key 0x30030201. A 4-byte key fills all of k. */
    uint8_t k[4] = {0, 0, 0, 0};
    memcpy(k, &w[2], cmd->key_len);
    if (cmd->client_key)
        k[3] = c->addr;
    uint32_t key =
        (uint32_t)k[0] | (uint32_t)k[1] << 8 | (uint32_t)k[2] << 16 | (uint32_t)k[3] << 24;
    /* What a read returns for a key never written: the key, then its complement. For 01 02 03 30
       the rest is FE FD FC CF, so an answer shows which key was asked for. */
    uint8_t pattern[8] = {k[0],           k[1],           k[2],           k[3],
                          (uint8_t)~k[0], (uint8_t)~k[1], (uint8_t)~k[2], (uint8_t)~k[3]};

    /* Only a write may create an entry, so reads never use up the store. */
    struct stored *s = find_stored(c, cmd->kind, key, cmd->write, pattern);
    answer[0] = CC_SUCCESS;
    if (cmd->write) {
        if (s != NULL)
            memcpy(s->value, &w[header], (size_t)d);
    } else {
        memcpy(&answer[1], s != NULL ? s->value : pattern, (size_t)d);
    }
    return 0;
}

/* The driver's work on one record: 0 or -1 for the ioctl's result. */
static int transfer_locked(uint8_t *r, int node) {
    /* The order matters: the record is logged as the caller sent it, then the errno fault may end
       the call, then the command runs, and last come the faults that overwrite its outcome. */
    int value = 0;
    if (state.log_count < PECI_SIM_LOG_CAPACITY) {
        memcpy(state.log[state.log_count], r, PECI_SIM_RECORD_SIZE);
        state.log_node[state.log_count] = (int16_t)node;
    }
    ++state.log_count;
    if (state.log_path[0] != '\0') {
        /* Each snprintf puts two digits and a NUL, and the next one overwrites that NUL. The last
           NUL gives way to the newline, so the line goes out by length and not as a string. */
        char line[2 * PECI_SIM_RECORD_SIZE + 2];
        for (int i = 0; i < PECI_SIM_RECORD_SIZE; ++i)
            snprintf(&line[2 * i], 3, "%02x", r[i]);
        line[2 * PECI_SIM_RECORD_SIZE] = '\n';
        /* Must be the real open and close: the close wrapper would wait for state_lock, which this
           thread already holds. With O_APPEND the line is added at the end of the file as it is at
           that moment. */
        int fd = real_open(state.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t written = write(fd, line, 2 * PECI_SIM_RECORD_SIZE + 1);
            (void)written;
            real_close(fd);
        }
    }

    /* Returns before the record is changed, so the caller finds it as it was sent, though it has
       been logged. */
    if (take_fault(PECI_SIM_FAULT_IOCTL_ERRNO, &value)) {
        errno = value;
        return -1;
    }

    uint8_t write_len = r[R_WRITE_LEN];
    uint8_t read_len = r[R_READ_LEN];
    uint8_t domain = r[R_DOMAIN];
    struct client *c = find_client(r[R_CLIENT]);
    /* An unknown client or an oversized length never reaches the copies below. */
    int failed = c == NULL || write_len > DATA_MAX || read_len > DATA_MAX;

    if (!failed && write_len == 0) {
        failed = read_len != 0; /* Ping */
    } else if (!failed) {
        uint8_t code = r[R_WRITE_DATA];
        uint8_t *answer = &r[R_READ_DATA];
        /* The device info code is the same for every domain. The temperature command is the domain
           bit alone, 0x01 for domain 0. */
        if (code == 0xF7 || code == (uint8_t)(0x00 | domain_bit(domain))) {
            /* GetDIB, GetTemp: no completion code, fixed answers. */
            const uint8_t *data = code == 0xF7 ? c->dib : c->temp;
            int size = code == 0xF7 ? 8 : 2;
            failed = write_len != 1;
            if (!failed) {
                /* A longer read is cut to what there is: asking for 4 temperature bytes sets the
                   length to 2. A shorter read gets only the first bytes. */
                if (read_len > size)
                    r[R_READ_LEN] = (uint8_t)size;
                memcpy(answer, data, r[R_READ_LEN]);
            }
        } else {
            const struct command *cmd = NULL;
            for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
                if (code == (uint8_t)(commands[i].base | domain_bit(domain)))
                    cmd = &commands[i];
            }
            if (cmd != NULL) {
                failed = answer_config(r, c, cmd) != 0;
            } else if (read_len >= 1) {
                /* An unknown command is answered with a completion code, as a malformed known one
                   is, and does not count as a failed transfer. */
                answer[0] = CC_INVALID;
                r[R_READ_LEN] = 1;
            }
        }
    }
    if (failed) {
        /* The failure is reported in the record only, and the ioctl still returns 0 unless a fault
           changes that. The OR keeps status bits already set. */
        r[R_STATUS] |= STATUS_FAILED;
        r[R_READ_LEN] = 0;
    }

    /* These come after the command has taken effect, so a write hit by one of them is stored all
       the same. All three can fire in one call. */
    if (take_fault(PECI_SIM_FAULT_READ_LEN, &value))
        r[R_READ_LEN] = (uint8_t)value;
    if (take_fault(PECI_SIM_FAULT_STATUS, &value))
        r[R_STATUS] = (uint8_t)value;
    if (take_fault(PECI_SIM_FAULT_IOCTL_RESULT, &value))
        return value;
    return 0;
}

/* ---- configuration from the environment ---- */

static int parse_bytes(const char *text, uint8_t *out, int max) {
    /* Reads numbers parted by spaces, commas or tabs, in decimal, octal or 0x form, until max or
       the first text that is no number. "0x30, 49" gives 0x30 and 0x31 and returns 2. Values are
       cut to their low 8 bits. */
    int count = 0;
    while (count < max) {
        char *end = NULL;
        long v = strtol(text, &end, 0);
        if (end == text)
            break;
        out[count++] = (uint8_t)v;
        text = end;
        while (*text == ' ' || *text == ',' || *text == '\t')
            ++text;
    }
    return count;
}

static const char *const fault_names[FAULT_COUNT] = {
    NULL, "ioctl_errno", "ioctl_result", "status", "read_len", "completion",
};

/* Runs under the lock and ignores unknown keys. Order in the file counts: "clients" starts the
   client list anew, so "temp." and "dib." lines must follow it, and they do nothing for a client
   that is not there. */
static void apply_setting(const char *key, const char *value) {
    uint8_t bytes[SIM_NODE_COUNT];
    if (strcmp(key, "clients") == 0) {
        int n = parse_bytes(value, bytes, PECI_SIM_MAX_CLIENTS);
        memset(state.clients, 0, sizeof state.clients);
        for (int i = 0; i < n; ++i)
            add_client_locked(bytes[i]);
    } else if (strcmp(key, "missing") == 0) {
        const char *text = value;
        for (;;) {
            char *end = NULL;
            long node = strtol(text, &end, 0);
            if (end == text)
                break;
            /* The numbers are kept as long here, so 256 is dropped as out of range; parse_bytes
               would turn it into node 0. */
            if (node >= 0 && node < SIM_NODE_COUNT)
                state.node_missing[node] = 1;
            text = end;
            while (*text == ' ' || *text == ',')
                ++text;
        }
    } else if (strncmp(key, "temp.", 5) == 0 || strncmp(key, "dib.", 4) == 0) {
        int is_temp = key[0] == 't';
        /* The client address follows the dot, as in "temp.0x30". */
        struct client *c = find_client((uint8_t)strtol(key + (is_temp ? 5 : 4), NULL, 0));
        if (c != NULL)
            parse_bytes(value, is_temp ? c->temp : c->dib, is_temp ? 2 : 8);
    } else if (strncmp(key, "fault.", 6) == 0) {
        /* Starts at 1 because the name at 0 is NULL, which strcmp must not get. */
        for (int f = 1; f < FAULT_COUNT; ++f) {
            if (strcmp(key + 6, fault_names[f]) == 0) {
                char *end = NULL;
                long v = strtol(value, &end, 0);
                char *count_end = NULL;
                long count = strtol(end, &count_end, 0);
                state.faults[f].value = (int)v;
                /* "fault.status=0x80 3" fires three times. Without a second number strtol consumes
                   nothing, count_end equals end, and the fault fires once. A count of -1 keeps it
                   armed. */
                state.faults[f].remaining = count_end == end ? 1 : (int)count;
            }
        }
    }
}

/* Also takes off the newline that fgets leaves at the end of the line. */
static void trim(char *text) {
    size_t length = strlen(text);
    while (length > 0 && isspace((unsigned char)text[length - 1]))
        text[--length] = '\0';
}

/* The caller holds state_lock. A file that cannot be opened leaves the defaults in force. */
static void load_config(const char *path) {
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return;
    char line[512];
    while (fgets(line, sizeof line, file) != NULL) {
        /* A # starts a comment anywhere in the line, so a value cannot contain one. */
        char *hash = strchr(line, '#');
        if (hash != NULL)
            *hash = '\0';
        char *equals = strchr(line, '=');
        if (equals == NULL)
            continue;
        *equals = '\0';
        char *key = line;
        char *value = equals + 1;
        while (isspace((unsigned char)*key))
            ++key;
        while (isspace((unsigned char)*value))
            ++value;
        trim(key);
        trim(value);
        apply_setting(key, value);
    }
    fclose(file);
}

__attribute__((constructor)) static void peci_sim_init(void) {
    ensure_real();
    pthread_mutex_lock(&state_lock);
    /* The defaults come first, so the configuration file changes them instead of being wiped by
       them. */
    reset_locked();
    const char *log_path = getenv("PECI_SIM_LOG");
    /* A path that does not fit is ignored as a whole, and no log file is written. */
    if (log_path != NULL && strlen(log_path) < sizeof state.log_path)
        strcpy(state.log_path, log_path);
    pthread_mutex_unlock(&state_lock);
    const char *config = getenv("PECI_SIM_CONFIG");
    if (config != NULL) {
        pthread_mutex_lock(&state_lock);
        load_config(config);
        pthread_mutex_unlock(&state_lock);
    }
}

/* ---- the interposed calls ---- */

/* A /dev/peci<N> open: a descriptor of /dev/null stands for the node. */
static int open_node(int node, const char *path, int flags) {
    pthread_mutex_lock(&state_lock);
    /* Opens are recorded before the node is checked, so refused ones show up too. */
    if (state.open_count < PECI_SIM_LOG_CAPACITY) {
        snprintf(state.open_path[state.open_count], SIM_PATH_SIZE, "%s", path);
        state.open_flags[state.open_count] = flags;
    }
    ++state.open_count;
    /* The range test must come first, as it keeps a large number from indexing past node_missing. */
    int missing = node >= SIM_NODE_COUNT || state.node_missing[node];
    pthread_mutex_unlock(&state_lock);
    if (missing) {
        errno = ENOENT;
        return -1;
    }
    /* A real descriptor gives a number the kernel will not hand out again until it is closed. Of
       the caller's flags only O_CLOEXEC is passed on. */
    int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0)
        return -1;
    if (fd >= SIM_FD_LIMIT) {
        real_close(fd);
        errno = EMFILE;
        return -1;
    }
    pthread_mutex_lock(&state_lock);
    /* Stored as node + 1, so node 0 differs from the zero of an unused entry. */
    state.fd_node[fd] = (int16_t)(node + 1);
    ++state.fds_open;
    pthread_mutex_unlock(&state_lock);
    return fd;
}

/* Reads the mode only when the flags call for one, since fetching an argument that was not passed
   is undefined. O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a plain
   directory open has no mode. */
static int mode_argument(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(args, int);
    return 0;
}

/* Node paths go to the simulation and other paths to the C library unchanged. The other open
   variants below work the same way. */
int open(const char *path, int flags, ...) {
    ensure_real();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    ensure_real();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_open64(path, flags, mode);
}

/* Programs built with _FORTIFY_SOURCE can call this in place of a two-argument open, and their
   node opens would otherwise bypass the simulation. */
int __open_2(const char *path, int flags);
int __open_2(const char *path, int flags) {
    ensure_real();
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_open_2 != NULL ? real_open_2(path, flags) : real_open(path, flags);
}

int __open64_2(const char *path, int flags);
int __open64_2(const char *path, int flags) {
    ensure_real();
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_open64_2 != NULL ? real_open64_2(path, flags) : real_open64(path, flags);
}

/* Node paths are absolute, so dir_fd has no bearing on them. */
int openat(int dir_fd, const char *path, int flags, ...) {
    ensure_real();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_openat(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char *path, int flags, ...) {
    ensure_real();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    int node = node_of_path(path);
    if (node >= 0)
        return open_node(node, path, flags);
    return real_openat64(dir_fd, path, flags, mode);
}

static int node_of_fd(int fd) {
    if (fd < 0 || fd >= SIM_FD_LIMIT)
        return -1;
    /* An entry of 0 becomes -1, the same answer as for a descriptor out of range. */
    return state.fd_node[fd] - 1;
}

static int sim_ioctl(ioctl_fn real, int fd, unsigned long request, void *arg) {
    ensure_real();
    pthread_mutex_lock(&state_lock);
    int node = node_of_fd(fd);
    if (node < 0) {
        /* Unlocked before forwarding, so a real ioctl that blocks does not hold up other threads. */
        pthread_mutex_unlock(&state_lock);
        return real(fd, request, arg);
    }
    int result;
    if (request != SIM_IOC_XFER) {
        errno = ENOTTY;
        result = -1;
    } else if (arg == NULL) {
        errno = EFAULT;
        result = -1;
    } else {
        result = transfer_locked((uint8_t *)arg, node);
    }
    /* Keeps the errno set above from being changed by the unlock. */
    int saved = errno;
    pthread_mutex_unlock(&state_lock);
    errno = saved;
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    /* Must come before real_ioctl is read as an argument: the call inside sim_ioctl would be too
       late, as a NULL pointer would already have been passed. */
    ensure_real();
    return sim_ioctl(real_ioctl, fd, request, arg);
}

/* What 32-bit programs built with 64-bit time_t call instead of ioctl. */
int __ioctl_time64(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    ensure_real();
    return sim_ioctl(real_ioctl_time64, fd, request, arg);
}

int close(int fd) {
    ensure_real();
    pthread_mutex_lock(&state_lock);
    if (node_of_fd(fd) >= 0) {
        /* Cleared before the real close. Once that returns, another thread's open may get the same
           number, and clearing it then would wipe the new node's entry. */
        state.fd_node[fd] = 0;
        --state.fds_open;
    }
    pthread_mutex_unlock(&state_lock);
    return real_close(fd);
}

/* ---- control ---- */

void peci_sim_reset(void) {
    pthread_mutex_lock(&state_lock);
    reset_locked();
    pthread_mutex_unlock(&state_lock);
}

int peci_sim_inject(int fault, int value, int count) {
    /* Arming a fault replaces what was left of an earlier one. A count of 0 disarms it, and a
       negative count keeps it armed until a reset or another call. */
    if (fault < 1 || fault >= FAULT_COUNT)
        return -1;
    pthread_mutex_lock(&state_lock);
    state.faults[fault].value = value;
    state.faults[fault].remaining = count;
    pthread_mutex_unlock(&state_lock);
    return 0;
}

void peci_sim_set_node_present(int dev_index, int present) {
    if (dev_index < 0 || dev_index >= SIM_NODE_COUNT)
        return;
    pthread_mutex_lock(&state_lock);
    /* Looked at only when a node is opened, so descriptors already open go on working. */
    state.node_missing[dev_index] = present ? 0 : 1;
    pthread_mutex_unlock(&state_lock);
}

int peci_sim_add_client(uint8_t client_addr) {
    pthread_mutex_lock(&state_lock);
    int result = add_client_locked(client_addr);
    pthread_mutex_unlock(&state_lock);
    return result;
}

int peci_sim_remove_client(uint8_t client_addr) {
    pthread_mutex_lock(&state_lock);
    /* Only the mark is cleared, which frees the slot. Adding the address again starts from the
       defaults, without the old stored values. */
    struct client *c = find_client(client_addr);
    if (c != NULL)
        c->present = 0;
    pthread_mutex_unlock(&state_lock);
    return c != NULL ? 0 : -1;
}

/* The two bytes are returned by the temperature command as they stand, so they must be low byte
   first. -1 means there is no such client. */
int peci_sim_set_temp(uint8_t client_addr, const uint8_t temp[2]) {
    pthread_mutex_lock(&state_lock);
    struct client *c = find_client(client_addr);
    if (c != NULL)
        memcpy(c->temp, temp, 2);
    pthread_mutex_unlock(&state_lock);
    return c != NULL ? 0 : -1;
}

int peci_sim_set_dib(uint8_t client_addr, const uint8_t dib[8]) {
    pthread_mutex_lock(&state_lock);
    struct client *c = find_client(client_addr);
    if (c != NULL)
        memcpy(c->dib, dib, 8);
    pthread_mutex_unlock(&state_lock);
    return c != NULL ? 0 : -1;
}

int peci_sim_log_count(void) {
    pthread_mutex_lock(&state_lock);
    /* May exceed PECI_SIM_LOG_CAPACITY, in which case the later transfers are counted but cannot
       be read back. */
    int count = state.log_count;
    pthread_mutex_unlock(&state_lock);
    return count;
}

int peci_sim_log_record(int index, uint8_t out[PECI_SIM_RECORD_SIZE]) {
    int result = -1;
    pthread_mutex_lock(&state_lock);
    /* Both upper bounds are needed: the count can be larger than the array, and entries past the
       count are stale or empty. */
    if (index >= 0 && index < state.log_count && index < PECI_SIM_LOG_CAPACITY) {
        memcpy(out, state.log[index], PECI_SIM_RECORD_SIZE);
        result = 0;
    }
    pthread_mutex_unlock(&state_lock);
    return result;
}

int peci_sim_log_node(int index) {
    /* Takes the same index as peci_sim_log_record. -1 means there is no such record. */
    int node = -1;
    pthread_mutex_lock(&state_lock);
    if (index >= 0 && index < state.log_count && index < PECI_SIM_LOG_CAPACITY)
        node = state.log_node[index];
    pthread_mutex_unlock(&state_lock);
    return node;
}

int peci_sim_open_count(void) {
    pthread_mutex_lock(&state_lock);
    int count = state.open_count;
    pthread_mutex_unlock(&state_lock);
    return count;
}

int peci_sim_open_path(int index, char *out, int size) {
    /* Returns the flags of the open, or -1 for an index without a record. out may be NULL when
       only the flags are wanted. Paths were cut to 31 characters when recorded. */
    int flags = -1;
    pthread_mutex_lock(&state_lock);
    if (index >= 0 && index < state.open_count && index < PECI_SIM_LOG_CAPACITY) {
        if (out != NULL && size > 0)
            snprintf(out, (size_t)size, "%s", state.open_path[index]);
        flags = state.open_flags[index];
    }
    pthread_mutex_unlock(&state_lock);
    return flags;
}

int peci_sim_open_fds(void) {
    pthread_mutex_lock(&state_lock);
    /* Raised by open_node and lowered by close, so it is back at 0 once every simulated descriptor
       has been closed through the wrapper. A reset does not change it. */
    int count = state.fds_open;
    pthread_mutex_unlock(&state_lock);
    return count;
}
