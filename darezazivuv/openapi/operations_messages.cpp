// Sending a message, uploading a file's raw bytes and fetching a blob.
#include "darezazivuv/openapi/operations.hpp"

namespace darezazivuv::openapi {

// Builds the operations for sending a message, uploading a raw file and reading a blob. The first
// two take the shared session id parameter.
std::vector<Operation> message_operations() {
  const Parameter id = session_id_parameter();
  std::vector<Operation> operations;

  // The body references SendMessage, which must be a registered component for the build to finish.
  operations.push_back({.operation_id = "send_message",
                        .parameters = {id},
                        .request_body = json_body("SendMessage"),
                        .responses = {answer("200", "Message appended and delivered",
                                             "application/json", object())}});

  // filename's schema admits no null, so query_parameter makes it required. The octet-stream body
  // is described as an array of integers with minimum 0, built by chaining with_format and
  // with_minimum on a temporary.
  operations.push_back(
      {.operation_id = "upload",
       .parameters = {id,
                      query_parameter(
                          "filename", of_type("string"),
                          "The file's own name. Percent-encoded in the query string rather than\n"
                          "carried in a multipart part header, which has its own encoding swamp\n"
                          "and would need a whole body parser for a request that carries exactly\n"
                          "one file.")},
       .request_body =
           RequestBody{"The file's bytes, raw",
                       {MediaType{"application/octet-stream",
                                  array_of(of_type("integer").with_format("int32").with_minimum(
                                      0))}}},
       .responses = {answer("200", "Stored; names the blob and the path the agent reads",
                            "application/json", object()),
                     answer("400", "Unusable filename, or a type that may not be uploaded"),
                     answer("413", "Larger than the upload ceiling")}});

  // Takes no session id. The blob name is a plain string, not a uuid, since its text gives the
  // form sha256 plus extension.
  operations.push_back(
      {.operation_id = "blob",
       .parameters = {path_parameter("name", of_type("string"),
                                     "Blob name from a `media` event: `<sha256>.<ext>`")},
       .responses = {answer("200",
                            "Blob bytes; content-addressed, so the response carries an "
                            "immutable cache header"),
                     answer("400", "Malformed blob name"), answer("404", "No such blob")}});

  return operations;
}

}  // namespace darezazivuv::openapi
