# Shared by the glmmTMB reference scripts with one grouping factor and q = 1 or 2 random effects
# (glmm_deviance.R, glmm_profile.R): the maps between veltra's theta and glmmTMB's covariance
# parameters. Sourced from the repository root.

# veltra theta -> covariance matrix of one cluster's random effects.
theta_to_sigma <- function(theta, q) {
  L <- matrix(0, q, q)
  L[lower.tri(L, diag = TRUE)] <- theta  # column by column down the lower triangle
  L %*% t(L)
}

# Covariance matrix -> glmmTMB's theta: log standard deviations, then (q = 2) the
# correlation parameter t with rho = t / sqrt(1 + t^2).
sigma_to_tmb <- function(S) {
  sd <- sqrt(diag(S))
  if (nrow(S) == 1) return(log(sd))
  rho <- S[1, 2] / (sd[1] * sd[2])
  c(log(sd), rho / sqrt(1 - rho^2))
}

# glmmTMB's optimum -> veltra theta.
tmb_to_theta <- function(tmb_theta, q) {
  if (q == 1) return(exp(tmb_theta))
  sd <- exp(tmb_theta[1:2])
  rho <- tmb_theta[3] / sqrt(1 + tmb_theta[3]^2)
  c(sd[1], rho * sd[2], sd[2] * sqrt(1 - rho^2))
}
