/* Included before every file of the generated coder. Without a debug macro the skeletons call
 * an empty function whose arguments still format tags into one static buffer: a data race when
 * two jobs decode at once. This macro discards the arguments unevaluated. */
#ifndef T434_ASN_DEBUG_OFF_H
#define T434_ASN_DEBUG_OFF_H
#define ASN_DEBUG(...) do { } while (0)
#endif
