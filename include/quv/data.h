/* Typed, time-stamped data records: value types, records and accessors, the data payload,
 * the one-line text form and the port configuration file. */
#ifndef QUV_DATA_H
#define QUV_DATA_H

#include <stdint.h>

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value-type codes; the comment gives the name used in type lists and the storage size. */
enum kvt_types {
  KVT_EVENT = 0,     /* "event", 4: int32 */
  KVT_BOOLEAN = 1,   /* "boolean", 2: int16 */
  KVT_CHAR = 2,      /* "char", 1 */
  KVT_INTEGER = 3,   /* "integer", 4: int32 */
  KVT_SHORT = 4,     /* "short", 2: int16 */
  KVT_REAL = 5,      /* "real", 8: double */
  KVT_DREAL = 6,     /* "dreal", 8: double */
  KVT_COMPLEX = 7,   /* "complex", 0 */
  KVT_DCOMPLEX = 8,  /* "dcomplex", 0 */
  KVT_STRING = 9,    /* "string", 256: NUL-terminated text of at most 255 characters */
  KVT_UNDEFINED = 10 /* "undefined", 0; also the code of every unknown name */
};

/* Storage size of a string value, its NUL and the zero bytes after it included. */
#define QUV_STRING_SIZE 256

typedef struct QuvData {
  int32_t count;   /* number of values */
  int32_t *types;  /* count type codes (enum kvt_types) */
  void **values;   /* count pointers to value storage, or null pointers */
  double time;     /* simulation time of the values */
  double validity; /* carried along, never interpreted */
} QuvData;

/* Value types. */
QUV_API int convert_string_to_kvt_types_enum(const char *name);
QUV_API const char *convert_kvt_types_enum_to_string(int type);
QUV_API int sizeof_kvt_types(int type);
QUV_API int format_kvt_type_value(char *buffer, int type, const void *value);
QUV_API int read_kvt_type_value(void **value_slot, int type, const char *text);

/* Records. */
QUV_API QuvData *new_data(int32_t count, const char *type_list, int allocate_values);
QUV_API void free_data(QuvData *data, int free_values);
QUV_API void copy_data_value(QuvData *dst, const QuvData *src);
QUV_API void set_value(QuvData *data, int index, const void *src);
QUV_API void get_value(void *dst, const QuvData *data, int index);
QUV_API void set_integer(QuvData *data, int index, int32_t value);
QUV_API int32_t get_integer(const QuvData *data, int index);
QUV_API void set_dreal(QuvData *data, int index, double value);
QUV_API double get_dreal(const QuvData *data, int index);
QUV_API void set_boolean(QuvData *data, int index, int16_t value);
QUV_API int get_boolean(const QuvData *data, int index);
QUV_API void set_time(QuvData *data, double time);
QUV_API double get_time(const QuvData *data);
QUV_API void set_validity(QuvData *data, double validity);
QUV_API double get_validity(const QuvData *data);

/* Data payload: time, validity and the value bytes, little-endian, unaligned. */
QUV_API int convert_values_to_buffer(const QuvData *data, void *buffer, int size);
QUV_API int convert_buffer_to_values(const void *buffer, int length, QuvData *data);

/* Text form: "[time, validity] (i)42 (d)3.5..." written; "[t, v] 42 3.5" read. */
QUV_API int format_data(char *buffer, int length, const QuvData *data);
QUV_API int read_data(const char *text, int length, QuvData *data);

/* Port configuration file: in.number, in.types, out.number, out.types. */
QUV_API int load_configuration(const char *path, int32_t *in_number, char *in_types,
                               int32_t *out_number, char *out_types);

#ifdef __cplusplus
}
#endif

#endif
