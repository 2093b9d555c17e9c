#include "aravis_oracle.h"

#include <arv.h>
#include <string.h>

typedef struct {
    ArvDevice parent;
    void* ctx;
    oracle_read_fn read;
    oracle_write_fn write;
} OracleDevice;

typedef struct {
    ArvDeviceClass parent_class;
} OracleDeviceClass;

G_DEFINE_TYPE(OracleDevice, oracle_device, ARV_TYPE_DEVICE)

static gboolean device_read(ArvDevice* d, guint64 address, guint32 size, void* buffer, GError** error) {
    OracleDevice* o = (OracleDevice*)d;
    if (o->read(o->ctx, address, size, buffer) == 0) return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TRANSFER_ERROR, "read failed");
    return FALSE;
}

static gboolean device_write(ArvDevice* d, guint64 address, guint32 size, void* buffer, GError** error) {
    OracleDevice* o = (OracleDevice*)d;
    if (o->write(o->ctx, address, size, buffer) == 0) return TRUE;
    g_set_error(error, ARV_DEVICE_ERROR, ARV_DEVICE_ERROR_TRANSFER_ERROR, "write failed");
    return FALSE;
}

static gboolean device_read_register(ArvDevice* d, guint64 address, guint32* value, GError** error) {
    return device_read(d, address, 4, value, error);
}

static gboolean device_write_register(ArvDevice* d, guint64 address, guint32 value, GError** error) {
    return device_write(d, address, 4, &value, error);
}

static void oracle_device_init(OracleDevice* self) { (void)self; }

static void oracle_device_class_init(OracleDeviceClass* klass) {
    ArvDeviceClass* dc = ARV_DEVICE_CLASS(klass);
    dc->read_memory = device_read;
    dc->write_memory = device_write;
    dc->read_register = device_read_register;
    dc->write_register = device_write_register;
}

struct OracleMap {
    OracleDevice* device;
    ArvGc* gc;
};

static char last_error[512];

static int check(GError* error) {
    if (!error) return 0;
    g_strlcpy(last_error, error->message, sizeof last_error);
    g_error_free(error);
    return -1;
}

const char* oracle_last_error(void) { return last_error; }

OracleMap* oracle_load(const char* xml, size_t size, void* ctx, oracle_read_fn read, oracle_write_fn write) {
    OracleMap* m = g_new0(OracleMap, 1);
    m->device = g_object_new(oracle_device_get_type(), NULL);
    m->device->ctx = ctx;
    m->device->read = read;
    m->device->write = write;
    m->gc = arv_gc_new(ARV_DEVICE(m->device), xml, size);
    if (!m->gc) {
        g_object_unref(m->device);
        g_free(m);
        return NULL;
    }
    return m;
}

void oracle_free(OracleMap* m) {
    if (!m) return;
    g_object_unref(m->gc);
    g_object_unref(m->device);
    g_free(m);
}

int oracle_has(OracleMap* m, const char* name) { return arv_gc_get_node(m->gc, name) != NULL; }

static ArvGcNode* node(OracleMap* m, const char* name) {
    ArvGcNode* n = arv_gc_get_node(m->gc, name);
    if (!n) g_snprintf(last_error, sizeof last_error, "no node %s", name);
    return n;
}

int oracle_get_int(OracleMap* m, const char* name, int64_t* value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_INTEGER(n)) return -1;
    *value = arv_gc_integer_get_value(ARV_GC_INTEGER(n), &e);
    return check(e);
}

int oracle_set_int(OracleMap* m, const char* name, int64_t value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_INTEGER(n)) return -1;
    arv_gc_integer_set_value(ARV_GC_INTEGER(n), value, &e);
    return check(e);
}

int oracle_get_float(OracleMap* m, const char* name, double* value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_FLOAT(n)) return -1;
    *value = arv_gc_float_get_value(ARV_GC_FLOAT(n), &e);
    return check(e);
}

int oracle_set_float(OracleMap* m, const char* name, double value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_FLOAT(n)) return -1;
    arv_gc_float_set_value(ARV_GC_FLOAT(n), value, &e);
    return check(e);
}

int oracle_get_bool(OracleMap* m, const char* name, int* value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_BOOLEAN(n)) return -1;
    *value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(n), &e) ? 1 : 0;
    return check(e);
}

int oracle_set_bool(OracleMap* m, const char* name, int value) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_BOOLEAN(n)) return -1;
    arv_gc_boolean_set_value(ARV_GC_BOOLEAN(n), value != 0, &e);
    return check(e);
}

int oracle_get_enum(OracleMap* m, const char* name, char* symbolic, size_t capacity) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_ENUMERATION(n)) return -1;
    const char* s = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(n), &e);
    if (check(e)) return -1;
    g_strlcpy(symbolic, s ? s : "", capacity);
    return 0;
}

int oracle_set_enum(OracleMap* m, const char* name, const char* symbolic) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_ENUMERATION(n)) return -1;
    arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(n), symbolic, &e);
    return check(e);
}

int oracle_enum_available(OracleMap* m, const char* name, char* symbolics, size_t capacity) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    guint count = 0;
    if (!n || !ARV_IS_GC_ENUMERATION(n) || capacity == 0) return -1;
    const char** values = arv_gc_enumeration_dup_available_string_values(ARV_GC_ENUMERATION(n), &count, &e);
    if (check(e)) return -1;
    symbolics[0] = 0;
    for (guint i = 0; i < count; ++i) {
        if (i) g_strlcat(symbolics, ",", capacity);
        g_strlcat(symbolics, values[i], capacity);
    }
    g_free(values);
    return 0;
}

int oracle_get_string(OracleMap* m, const char* name, char* text, size_t capacity) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_STRING(n)) return -1;
    const char* s = arv_gc_string_get_value(ARV_GC_STRING(n), &e);
    if (check(e)) return -1;
    g_strlcpy(text, s ? s : "", capacity);
    return 0;
}

int oracle_set_string(OracleMap* m, const char* name, const char* text) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_STRING(n)) return -1;
    arv_gc_string_set_value(ARV_GC_STRING(n), text, &e);
    return check(e);
}

int oracle_execute(OracleMap* m, const char* name) {
    ArvGcNode* n = node(m, name);
    GError* e = NULL;
    if (!n || !ARV_IS_GC_COMMAND(n)) return -1;
    arv_gc_command_execute(ARV_GC_COMMAND(n), &e);
    return check(e);
}
