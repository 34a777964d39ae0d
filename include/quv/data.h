/** @file
 * Typed, time-stamped data records: value types, records and accessors, the data payload,
 * the one-line text form and the port configuration file.
 *
 * Nothing here keeps state or locks: every operation works only on the record, buffer or file
 * it is given and never blocks (load_configuration reads a local file). Any thread may call
 * them; a record is used by one thread at a time. None of them touches the last-error code.
 *
 * A data payload carries no types: both ends of a connection make their records from the
 * same count and type list (the same port file, with in and out swapped), and the receiving
 * record decides how the bytes are cut. */
#ifndef QUV_DATA_H
#define QUV_DATA_H

#include <stdint.h>

#include "quv/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Value-type codes; the comment gives the name used in type lists and the storage size in
 * bytes. Storage is the value's little-endian byte image. */
enum kvt_types {
  KVT_EVENT = 0,     /**< "event", 4: int32 */
  KVT_BOOLEAN = 1,   /**< "boolean", 2: int16 (not a byte) */
  KVT_CHAR = 2,      /**< "char", 1 */
  KVT_INTEGER = 3,   /**< "integer", 4: int32 */
  KVT_SHORT = 4,     /**< "short", 2: int16 */
  KVT_REAL = 5,      /**< "real", 8: double, printed with 6 decimals */
  KVT_DREAL = 6,     /**< "dreal", 8: double, printed with 15 decimals */
  KVT_COMPLEX = 7,   /**< "complex", 0: no storage */
  KVT_DCOMPLEX = 8,  /**< "dcomplex", 0: no storage */
  KVT_STRING = 9,    /**< "string", 256: NUL-terminated text of at most 255 characters */
  KVT_UNDEFINED = 10 /**< "undefined", 0; also the code of every unknown name */
};

/** Storage size of a string value, its NUL and the zero bytes after it included. */
#define QUV_STRING_SIZE 256

/** A fixed number of typed values with the simulation time they belong to. Made by new_data,
 * released by free_data. */
typedef struct QuvData {
  int32_t count;   /**< number of values */
  int32_t *types;  /**< count type codes (enum kvt_types); owned by the record */
  void **values;   /**< count pointers to value storage, or null pointers; the array is owned
                        by the record, the buffers only when new_data allocated them */
  double time;     /**< simulation time of the values */
  double validity; /**< carried along, never interpreted */
} QuvData;

/* Value types. */

/** Maps a type name to its code by exact, case-sensitive comparison of the whole text.
 * @param name NUL-terminated name such as "dreal"
 * @return the code, ::KVT_UNDEFINED for any other text, a null one, or one with blanks. */
QUV_API int convert_string_to_kvt_types_enum(const char *name);
/** Names a type code.
 * @param type code 0 to 10
 * @return constant text owned by the library (never released), or null outside 0 to 10. */
QUV_API const char *convert_kvt_types_enum_to_string(int type);
/** Storage size of a type: 4, 2, 1, 4, 2, 8, 8, 0, 0, 256, 0 for codes 0 to 10.
 * @param type any code
 * @return the size in bytes, 0 for an unknown code. */
QUV_API int sizeof_kvt_types(int type);
/** Writes one value's output text, e.g. "(i)42", "(d)3.500000000000000", "(b)1", or a string's
 * text without prefix, followed by a NUL.
 * @param buffer room for the text and its NUL: 330 bytes always suffice (a dreal of the
 *        largest magnitude)
 * @param type code of the value
 * @param value the value's storage
 * @return the characters written, the NUL not counted; 0, with nothing written, for a type
 *         without storage or a null argument. */
QUV_API int format_kvt_type_value(char *buffer, int type, const void *value);
/** Parses one value from text into its storage, which is cleared first: a text that does not
 * parse leaves the value at zero. No prefix such as "(i)" is skipped.
 * @param value_slot address of the value's pointer (e.g. `&data->values[i]`)
 * @param type code of the value
 * @param text NUL-terminated text
 * @return 1 for a type with storage (parsed or not), 0 for a type without storage or a null
 *         argument (nothing touched). */
QUV_API int read_kvt_type_value(void **value_slot, int type, const char *text);

/* Records. */

/** Makes a record from a count and a comma-separated type list.
 * @param count number of values, 0 or more
 * @param type_list names cut at every comma and taken whole, blanks included (so
 *        "integer, dreal" gives ::KVT_INTEGER and ::KVT_UNDEFINED); only the first count
 *        names are used
 * @param allocate_values nonzero to allocate a zeroed buffer for every value; done only when
 *        the list has exactly count names and count is above 0
 * @return the record, owned by the caller (release it with free_data), with time and validity
 *         0.0; or null when count is negative or memory is exhausted. Without value buffers
 *         every value pointer is null and the caller points them at storage of its own. */
QUV_API QuvData *new_data(int32_t count, const char *type_list, int allocate_values);
/** Releases a record. A null record is ignored.
 * @param data the record
 * @param free_values nonzero to release its value buffers too (when new_data allocated them);
 *        0 when the caller owns the storage. */
QUV_API void free_data(QuvData *data, int free_values);
/** Copies every value from one record into another of the same shape; time and validity are
 * not copied. Nothing is copied when either is null, their counts differ or any type code
 * differs.
 * @param dst record written
 * @param src record read */
QUV_API void copy_data_value(QuvData *dst, const QuvData *src);
/** Copies a value of any type into the record, as many bytes as its type's size (256 for a
 * string). Does nothing for a null record or an index outside 0 to count - 1.
 * @param data the record
 * @param index value index
 * @param src memory holding the whole value */
QUV_API void set_value(QuvData *data, int index, const void *src);
/** Copies a value of any type out of the record, as many bytes as its type's size. Does
 * nothing for a null record or an index outside 0 to count - 1.
 * @param dst memory with room for the whole value (256 bytes for a string)
 * @param data the record
 * @param index value index */
QUV_API void get_value(void *dst, const QuvData *data, int index);
/** Stores an int32 into an "integer" value; nothing for another type, a null record or a bad
 * index.
 * @param data the record
 * @param index value index
 * @param value the number */
QUV_API void set_integer(QuvData *data, int index, int32_t value);
/** Reads an "integer" value.
 * @param data the record
 * @param index value index
 * @return the value; 0 for another type, a null record or a bad index. */
QUV_API int32_t get_integer(const QuvData *data, int index);
/** Stores a double into a "dreal" value (not a "real"); nothing for another type, a null
 * record or a bad index.
 * @param data the record
 * @param index value index
 * @param value the number */
QUV_API void set_dreal(QuvData *data, int index, double value);
/** Reads a "dreal" value.
 * @param data the record
 * @param index value index
 * @return the value; 0.0 for another type (a "real" included), a null record or a bad index. */
QUV_API double get_dreal(const QuvData *data, int index);
/** Stores 16 bits into a "boolean" value; nothing for another type, a null record or a bad
 * index.
 * @param data the record
 * @param index value index
 * @param value the bits, any 16-bit pattern */
QUV_API void set_boolean(QuvData *data, int index, int16_t value);
/** Reads a "boolean" value, widened with its sign.
 * @param data the record
 * @param index value index
 * @return the value; 0 for another type; 1 for a null record or an index outside the record. */
QUV_API int get_boolean(const QuvData *data, int index);
/** Sets the record's simulation time; nothing for a null record.
 * @param data the record
 * @param time simulation time */
QUV_API void set_time(QuvData *data, double time);
/** Reads the record's simulation time.
 * @param data the record
 * @return its time, 0.0 for a null record. */
QUV_API double get_time(const QuvData *data);
/** Sets the record's validity; nothing for a null record.
 * @param data the record
 * @param validity any double, carried along and never interpreted */
QUV_API void set_validity(QuvData *data, double validity);
/** Reads the record's validity.
 * @param data the record
 * @return its validity, 0.0 for a null record. */
QUV_API double get_validity(const QuvData *data);

/* Data payload: time, validity and the value bytes, little-endian, unaligned. */

/** Encodes a record as a data payload: time and validity (binary64), then each value's
 * storage bytes in index order, with no count, types or padding.
 * @param data the record; every value with storage must have a buffer
 * @param buffer where the payload is written
 * @param size bytes available in buffer (send_data offers 256, so at most 240 bytes of
 *        values: 30 dreals fit, and a record holding a string never does)
 * @return the payload length, 16 plus the value sizes; -1 when it exceeds size, an argument is
 *         null, size is not positive or a value has no buffer. */
QUV_API int convert_values_to_buffer(const QuvData *data, void *buffer, int size);
/** Decodes a data payload into a record of the sender's shape; bytes after the record's
 * values are ignored.
 * @param buffer the payload
 * @param length payload bytes available
 * @param data record to fill, made from the same count and type list as the sender's
 * @return the bytes used; -1 when length is below 16, the values do not fit length (those
 *         before the first that does not fit, time and validity already hold their new
 *         contents), an argument is null or a value has no buffer. */
QUV_API int convert_buffer_to_values(const void *buffer, int length, QuvData *data);

/* Text form: "[time, validity] (i)42 (d)3.5..." written; "[t, v] 42 3.5" read. */

/** Writes the record as one line: "[TIME, VALIDITY]" with 15 decimals each, then a blank and
 * each value's text (format_kvt_type_value), e.g.
 * "[0.100000000000000, 0.000000000000000] (i)42 (d)3.500000000000000".
 * @param buffer where the text is written; all length bytes are cleared first
 * @param length size of buffer, the terminating NUL counted: at most length - 1 characters
 *        are written
 * @param data the record
 * @return the characters written, the NUL not counted; -1 when the text does not fit, an
 *         argument is null, length is not positive or a value has no buffer. */
QUV_API int format_data(char *buffer, int length, const QuvData *data);
/** Reads a record's time, validity and values from text of the form "[T, V] 42 3.5": the
 * first character and the one after the ']' are skipped whatever they are, values are cut at
 * every blank and read without prefixes (read_kvt_type_value).
 * @param text NUL-terminated text
 * @param length not read: the text's NUL ends it
 * @param data record whose types decide how each value is read
 * @return 1 when every value given was read (fewer values than count leave the others as they
 *         were); 0 without a ']', with more values than count, for a value of a type without
 *         storage or a null argument. */
QUV_API int read_data(const char *text, int length, QuvData *data);

/* Port configuration file: in.number, in.types, out.number, out.types. */

/** Reads a port file: lines "in.number=N", "in.types=LIST", "out.number=N", "out.types=LIST";
 * lines starting with ';' are comments, other keys are ignored, a carriage return before the
 * line feed is allowed. The file is opened read-only and never written. Writes its messages
 * on standard error: "Can't open configuration file PATH.: REASON" and, for a line without
 * '=' or line feed, "Warning : Line '...' is not correct.".
 * @param path the file
 * @param in_number receives in.number
 * @param in_types receives in.types: room for 256 bytes
 * @param out_number receives out.number
 * @param out_types receives out.types: room for 256 bytes
 * @return 1 when the file opened and held all four keys, else 0 (the keys found are still
 *         stored). */
QUV_API int load_configuration(const char *path, int32_t *in_number, char *in_types,
                               int32_t *out_number, char *out_types);
/** Checks that a type list names count value types, each by a name of the table (cut at
 * every comma and taken whole, as new_data takes it; an empty list names none).
 * @param count the number of values the list must name
 * @param type_list the comma-separated names
 * @param message receives the reason, worded to follow the list's name: "names 2 types" (for
 *        a count of 3) or "names ' dreal', which is not a type: blanks belong to the name
 *        (event, ...)"; the empty text when the list fits. May be null.
 * @param size bytes available in message
 * @return 1 when the list fits the count, else 0.
 * @since 0.2 */
QUV_API int check_type_list(int32_t count, const char *type_list, char *message, int size);
/** Checks a port file before it is used, and says in one line why it is refused: a file
 * that cannot be read, an empty file, a line without '=' or without its line feed (both
 * left out by load_configuration), a line too long for it, a key with blanks or capitals
 * (ignored by load_configuration), a number that is not a count, a type name that is not one
 * of the table's (blanks included: "integer, dreal" names " dreal"), a count that differs
 * from the number of names in its list, or a missing key. Prints nothing.
 * @param path the file
 * @param message receives the reason as "PATH:LINE: why" (or "PATH: why" for the whole
 *        file), NUL-terminated and cut to size; the empty text when the file is accepted.
 *        May be null.
 * @param size bytes available in message; 256 holds every reason but the longest quotes
 * @return 1 when load_configuration reads the whole file, finds all four keys, every type
 *         name is known and each count matches its list; else 0.
 * @since 0.2 */
QUV_API int check_configuration(const char *path, char *message, int size);

#ifdef __cplusplus
}
#endif

#endif
