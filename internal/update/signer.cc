/*
 * Builds the signer refusal's sentinel on the first call and shares it afterwards.
 */
#include "internal/update/signer.h"

namespace update {

const base::Error& ErrNotSameSigner() {
  static const base::Error err = base::Error::Sentinel("the setup is not signed by the running program's publisher");
  return err;
}

}  // namespace update
