# The exact penalised fit of one unit of a network: a Poisson model of the
# unit's counts on the histories of its partners (its own first), one
# roughness penalty per history on the basis coefficients as they are (the
# penalties of history_penalties()), and with selection a second one on the
# null space of the roughness penalty. Smoothing parameters by REML.
#
# The shared inputs of a network (covariates, a smooth baseline, stimuli)
# follow the histories as further parts of the design, each with its own
# penalties (none for the covariates).
#
# Every quantity of the fit is p x p, p = 1 + partners * df (+ the
# inputs' columns): each pass over
# the rows accumulates X'WX, X'(y - mu) and the log-likelihood block by
# block, building each block's design from the event trains, so that memory
# is one block of the design (or the whole design when it fits `cache`
# bytes, which saves building it on every pass), kept sparse by rows. The
# rows are the unit's bins merged where their designs are identical (see
# merge_design_rows()), which changes no quantity of the fit beyond
# rounding, or the bins themselves where few of them repeat.
#
# The iteration is the performance iteration that mgcv's bam(method =
# "fREML") runs: at the current coefficients the working linear model
# (weights mu, working response z) is fixed, and its REML criterion, known
# scale 1, is minimised over the smoothing parameters by the generalised
# Fellner-Schall update (Wood and Fasiolo 2017), which needs only H0 = X'WX
# and X'Wz; then the weights are renewed. At convergence both share one
# fixed point: the stationary point of the working model's REML at the
# weights of its own solution. With the penalties on disjoint blocks (or, with
# selection, on orthogonal subspaces of one block) the update has the closed
# form lambda_j <- (rank_j - lambda_j tr(H^-1 S_j)) / (beta' S_j beta);
# Newton steps on the same criterion finish what the update starts.

# The penalties of one penalised part of the fit (a history, a stimulus,
# the baseline), those of history_penalties() for a basis with the
# roughness penalty `penalty`: that penalty and, with selection, the
# projector onto its null space where it has one (a penalty of full rank
# leaves nothing for the second one to act on), each with its rank and the
# name of its smoothing parameter (`term`, and `term_null` for the second).
# Both ranks come from the one null space every fit uses, so that they
# agree with the projector.
penalty_set <- function(penalty, select, term) {
  null_rank <- ncol(null_space_basis(penalty))
  sets <- list(list(S = unname(penalty), rank = ncol(penalty) - null_rank,
                    name = term))
  if (select && null_rank > 0L) {
    sets[[2L]] <- list(S = unname(null_space_penalty(penalty)),
                       rank = null_rank, name = paste0(term, "_null"))
  }
  sets
}

# The design of rows `rows`, the histories of the partners after the
# intercept, kept sparse by rows. A history's row is zero wherever none of
# its events lies within the basis's reach (two thirds of the rows of a 10
# Hz train at 40 ms) and such a row adds nothing to X'WX: the block (h, k)
# of X'WX needs only the rows where both histories are non-zero, about a
# ninth of them. The shared inputs (covariates, baseline, stimuli) follow
# the histories, sparse by rows alike (a stimulus's history is zero far
# from its events), and are grouped with them.
#
# The rows are grouped by their pattern, the set of histories non-zero on
# them. All rows of one pattern share their non-zero columns, so their part
# of X'WX is one cross-product of those columns: exactly the flops of the
# sparse-by-rows products, in one call where the products per history and
# per pair took one each, and without the copies of each pair's rows (the
# weighted copy and the calls around the products cost as much as the
# products themselves at width 8). A pattern owns a group when it has at
# least `group_rows` rows; the rows of the rarer patterns (with many
# partners most patterns are rare) are kept per history and per pair of
# histories, the cross-products taken block by block of X'WX. Returned: `n`, the
# block's rows; `groups`, each with its `rows` (within the block,
# increasing), its `histories` and `X`, their columns side by side on those
# rows; `parts`, per history, the rare rows (`rows`) where it is non-zero
# and its design there, as it is (`X`) or as its distinct rows (see
# compact_part()); `pairs`, per pair h < k of histories, the
# positions `first` and `second` within the two histories' rare rows of the
# rows where both are non-zero. Each group and part also keeps X'y, `Xy`,
# on its rows, `counts` being the block's: the gradient X'(y - mu) is then
# X'y less the intercept's row of X'WX, X'mu, with no product of its own
# on any pass.
network_block_sparse <- function(left, rows, counts, basis, histories,
                                 epochs = NULL, inputs = NULL,
                                 group_rows = 256L) {
  sparse_by_rows(network_block_designs(left, rows, basis, histories, epochs,
                                       inputs),
                 counts, group_rows)
}

# The designs of rows `rows`, one plain matrix per history and then per
# shared input, in the order of their columns in the fit.
network_block_designs <- function(left, rows, basis, histories, epochs = NULL,
                                  inputs = NULL) {
  designs <- lapply(histories, function(train) {
    X <- history_matrix(left[rows], basis, train, threads = 1L,
                        epochs = epochs)
    # A plain matrix: the design's mark makes every subset a method call.
    attributes(X) <- list(dim = dim(X))
    X
  })
  if (!is.null(inputs)) {
    designs <- c(designs, lapply(unname(inputs(rows)), function(part) part$X))
  }
  unname(designs)
}

# The sparse-by-rows form of the block whose parts (histories, then
# inputs) are `designs` and whose counts are `counts`.
sparse_by_rows <- function(designs, counts, group_rows = 256L) {
  n <- length(counts)
  m <- length(designs)
  nonzero <- lapply(designs, function(X) rowSums(abs(X)) > 0)
  # The pattern of each row as an integer, one bit per history or input:
  # beyond 30 every pattern is too rare to group, and all rows are kept
  # per history.
  groups <- list()
  rare <- rep(TRUE, n)
  if (m >= 1L && m <= 30L) {
    pattern <- integer(n)
    bits <- as.integer(2^(seq_len(m) - 1L))
    for (h in seq_len(m)) pattern <- pattern + nonzero[[h]] * bits[h]
    # A stable order: each pattern's rows stay increasing.
    by_pattern <- order(pattern, method = "radix")
    runs <- rle(pattern[by_pattern])
    ends <- cumsum(runs$lengths)
    owned <- which(runs$values != 0L & runs$lengths >= group_rows)
    for (run in owned) {
      at <- by_pattern[(ends[run] - runs$lengths[run] + 1L):ends[run]]
      rare[at] <- FALSE
      present <- which(bitwAnd(runs$values[run], bits) != 0L)
      X <- do.call(cbind, lapply(designs[present], function(X) {
        X[at, , drop = FALSE]
      }))
      groups[[length(groups) + 1L]] <- list(
        rows = at, histories = present, X = X,
        Xy = drop(crossprod(X, counts[at])))
    }
  }
  parts <- lapply(seq_len(m), function(h) {
    at <- which(nonzero[[h]] & rare)
    X <- designs[[h]][at, , drop = FALSE]
    compact_part(list(rows = at, X = X, Xy = drop(crossprod(X, counts[at]))))
  })
  position <- lapply(parts, function(part) {
    at <- integer(n)
    at[part$rows] <- seq_along(part$rows)
    at
  })
  pairs <- list()
  for (h in seq_len(m - 1L)) for (k in (h + 1L):m) {
    # Where h's rare rows sit among k's (0: k is zero there).
    among <- position[[k]][parts[[h]]$rows]
    first <- which(among > 0L)
    if (length(first)) {
      pairs[[length(pairs) + 1L]] <- list(h = h, k = k, first = first,
                                          second = among[first])
    }
  }
  list(n = n, groups = groups, parts = parts, pairs = pairs)
}

# A history's rare rows as its distinct rows (`distinct`) and the one of
# each row (`id`), in place of its design `X`, where at most half of them
# are distinct: a history's row is the pattern of its events within the
# lags, and at 1 ms bins the rows of one history repeat 10 times and more,
# so that the form keeps a fifth or less of the history's rows as they are
# (the pairs' positions are then the larger part of a cached block). Every
# product of the fit reads the rows of `X` itself (part_design()), or each
# distinct row's product once (network_block_eta()): the sums are those of
# the design kept whole, in the same order. The form depends on the
# block's rows alone, never on the cache, so that a block kept and one
# built anew are read alike.
compact_part <- function(part) {
  n <- nrow(part$X)
  if (!n) return(part)
  distinct <- distinct_rows(part$X)
  first <- attr(distinct, "first")
  if (2 * length(first) > n) return(part)
  list(rows = part$rows, distinct = part$X[first, , drop = FALSE],
       id = as.vector(distinct), Xy = part$Xy)
}

# A part's design on its rows, or on those at positions `at` among them,
# whatever its form.
part_design <- function(part, at = NULL) {
  if (is.null(at)) {
    if (is.null(part$id)) part$X else part$distinct[part$id, , drop = FALSE]
  } else if (is.null(part$id)) {
    part$X[at, , drop = FALSE]
  } else part$distinct[part$id[at], , drop = FALSE]
}

# The distinct rows of a matrix X: ordered by one exact projection of the
# row (the same arithmetic in the same order on equal rows gives the same
# double), then each row compared with the one sorted before it in every
# column. Different rows that project alike (almost never) may leave equal
# rows apart, which keeps them distinct, and so does a comparison with NA:
# no two different rows are taken as one. Returned: the distinct row of
# each row, numbered in the projection's order, with attribute `first`,
# a row of X for each of them.
distinct_rows <- function(X) {
  n <- nrow(X)
  if (!n) return(structure(integer(0), first = integer(0)))
  weights <- 1 + sqrt(seq_len(ncol(X)) + 1)
  projection <- X[, 1L] * weights[1L]
  for (j in seq_len(ncol(X))[-1L]) projection <- projection + X[, j] * weights[j]
  o <- order(projection, method = "radix")
  sorted <- X[o, , drop = FALSE]
  same <- rowSums(sorted[-1L, , drop = FALSE] != sorted[-n, , drop = FALSE]) == 0
  starts <- c(TRUE, is.na(same) | !same)
  group <- integer(n)
  group[o] <- cumsum(starts)
  structure(group, first = o[starts])
}

# The rows of a unit merged where their designs are identical. A Poisson
# model sees a row only through its design, its count and its exposure:
# the c rows of one design share the mean per bin exp(eta), and their terms
# of the log-likelihood, sum(y eta - exp(eta)), are Y eta - c exp(eta) with
# Y their summed count. A merged row of multiplicity c and mean c exp(eta)
# therefore gives X'WX, X'(y - mu) and the log-likelihood of the original
# rows (the sums taken in another order), hence their coefficients,
# covariance and smoothing parameters.
#
# The comparison is exact (a radix order and a comparison of neighbours,
# no hash: different rows never merge), and the keys are
# built part by part so that memory is one block of the design plus
# integer ids: each part's (history's, input's) distinct rows within each
# block, then its distinct rows over all blocks from those, then each row
# as the tuple of its parts' ids. Where a part's rows are mostly distinct
# in the first block (more than `share` of them: a continuous covariate, a
# smooth baseline) its distinct rows are its design, and merging would
# cost a pass's work to gain nothing, and where the first block's whole
# rows are (many partners): NULL then. Otherwise `group`, the
# merged row of each row (merged rows numbered by their first row);
# `multiplicity` and `counts` per merged row; and `designs(rows)`, the
# parts' designs on merged rows `rows`, read from the parts' distinct rows.
merge_design_rows <- function(y, starts, designs_of, share) {
  n <- length(y)
  # A part's distinct rows by distinct_rows(): rows it leaves apart stay
  # unmerged, and no two different rows merge.
  # A part's distinct rows in a block, the zero row (most rows of a
  # history: no event in reach) set apart without sorting it: group 1 when
  # the block has one, the non-zero rows' groups after it.
  block_rows <- function(X) {
    # A sum of non-negative terms is zero only when every term is, in any
    # order of summation (a non-zero |x| times a weight above 1 does not
    # underflow): exact whatever the BLAS.
    present <- drop(abs(X) %*% (1 + sqrt(seq_len(ncol(X)) + 1))) != 0
    nonzero <- which(present)
    if (length(nonzero) == nrow(X)) return(distinct_rows(X))
    if (!length(nonzero)) return(structure(rep(1L, nrow(X)), first = 1L))
    local <- distinct_rows(X[nonzero, , drop = FALSE])
    group <- rep(1L, nrow(X))
    group[nonzero] <- as.vector(local) + 1L
    structure(group, first = c(which.min(present),
                               nonzero[attr(local, "first")]))
  }
  ids <- found <- NULL
  for (b in seq_along(starts)) {
    rows <- starts[[b]]
    designs <- designs_of(rows)
    if (b == 1L) {
      m <- length(designs)
      ids <- rep(list(integer(n)), m)
      found <- rep(list(vector("list", length(starts))), m)
      seen <- integer(m)
    }
    for (h in seq_len(m)) {
      local <- block_rows(designs[[h]])
      first <- attr(local, "first")
      if (b == 1L && length(first) > share * length(rows)) return(NULL)
      ids[[h]][rows] <- seen[h] + as.vector(local)
      found[[h]][[b]] <- designs[[h]][first, , drop = FALSE]
      seen[h] <- seen[h] + length(first)
    }
    # The whole rows likewise: with many partners the parts repeat but
    # their combinations rarely do, and the keys would cost more than the
    # passes over the few rows they merge save.
    if (b == 1L) {
      whole <- exact_groups(lapply(ids, function(i) i[rows]), length(rows))
      if (length(attr(whole, "first")) > share * length(rows)) return(NULL)
    }
  }
  distinct <- vector("list", m)
  for (h in seq_len(m)) {
    X <- do.call(rbind, found[[h]])
    found[[h]] <- list()
    global <- distinct_rows(X)
    distinct[[h]] <- X[attr(global, "first"), , drop = FALSE]
    ids[[h]] <- as.vector(global)[ids[[h]]]
  }
  # The tuple of ids as few exact keys: consecutive parts folded into one
  # double while the product of their id ranges stays below 2^53.
  keys <- list()
  key <- NULL
  for (h in seq_len(m)) {
    size <- as.double(nrow(distinct[[h]]))
    if (!is.null(key) && range_so_far * size < 2^53) {
      key <- (key - 1) * size + ids[[h]]
      range_so_far <- range_so_far * size
    } else {
      if (!is.null(key)) keys[[length(keys) + 1L]] <- key
      key <- as.double(ids[[h]])
      range_so_far <- size
    }
  }
  keys[[length(keys) + 1L]] <- key
  rm(key)
  whole <- exact_groups(keys, n)
  rm(keys)
  first <- attr(whole, "first")
  group <- as.vector(whole)
  rm(whole)
  part_ids <- lapply(ids, function(i) i[first])
  rm(ids)
  list(group = group, multiplicity = tabulate(group, length(first)),
       counts = group_sums(y, group),
       designs = function(rows) {
         lapply(seq_len(m), function(h) {
           distinct[[h]][part_ids[[h]][rows], , drop = FALSE]
         })
       })
}

# Bytes held by a sparse block.
network_block_bytes <- function(block) {
  sum(vapply(c(block$groups, block$parts), function(kept) {
    8 * (length(kept$X) + length(kept$distinct) + length(kept$Xy)) +
      4 * (length(kept$rows) + length(kept$id))
  }, 0)) + sum(vapply(block$pairs, function(pair) {
    4 * (length(pair$first) + length(pair$second))
  }, 0))
}

# The linear predictor of a sparse block: the intercept and offset, then
# each group's part and each history's rare part added on their rows. Every
# row takes the histories in order (a group's columns are in history
# order, and a row lies in one group or in the rare parts). A part kept as
# its distinct rows takes each distinct row's product once: a row's
# product is its own sum over the columns in order, the same double
# whichever rows stand beside it (with the reference BLAS; with any, the
# form is the block's own, so the fit is the same whatever the cache).
network_block_eta <- function(block, beta, offset, index) {
  eta <- rep(beta[1L] + offset, block$n)
  for (group in block$groups) {
    eta[group$rows] <- eta[group$rows] +
      drop(group$X %*% beta[unlist(index[group$histories])])
  }
  for (h in seq_along(block$parts)) {
    part <- block$parts[[h]]
    if (!length(part$rows)) next
    added <- if (is.null(part$id)) {
      drop(part$X %*% beta[index[[h]]])
    } else drop(part$distinct %*% beta[index[[h]]])[part$id]
    eta[part$rows] <- eta[part$rows] + added
  }
  eta
}

# Adds a block's X'WX (upper triangle: the lower one is filled at the end
# of the pass) and X'(y - mu) to `H0` and `g`, the weights `mu` and the
# counts `y` being the block's.
network_block_accumulate <- function(block, mu, y, H0, g, index) {
  H0[1L, 1L] <- H0[1L, 1L] + sum(mu)
  g[1L] <- g[1L] + sum(y - mu)
  root <- sqrt(mu)
  for (group in block$groups) {
    i <- unlist(index[group$histories])
    # The diagonal block as the cross-product of sqrt(mu) X with itself
    # (a symmetric rank-k update, half the work of X' (mu X)).
    Xmu <- drop(crossprod(mu[group$rows], group$X))
    H0[1L, i] <- H0[1L, i] + Xmu
    H0[i, i] <- H0[i, i] + crossprod(group$X * root[group$rows])
    g[i] <- g[i] + (group$Xy - Xmu)
  }
  # Each history's design on its rare rows, and its product with the
  # weights there, read once for the block: a pair's rows of the weighted
  # design are the products of its rows of the design with their weights,
  # the same doubles whether multiplied before or after they are picked,
  # so that each pair picks rows and takes one cross-product (the second
  # history's rows picked from its distinct rows where it has them, which
  # are fewer to read).
  m <- length(block$parts)
  weighted <- vector("list", m)
  for (h in seq_len(m)) {
    part <- block$parts[[h]]
    if (!length(part$rows)) next
    i <- index[[h]]
    X <- part_design(part)
    w <- mu[part$rows]
    Xmu <- drop(crossprod(w, X))
    H0[1L, i] <- H0[1L, i] + Xmu
    H0[i, i] <- H0[i, i] + crossprod(X * root[part$rows])
    g[i] <- g[i] + (part$Xy - Xmu)
    if (h < m) weighted[[h]] <- X * w
  }
  for (pair in block$pairs) {
    H0[index[[pair$h]], index[[pair$k]]] <-
      H0[index[[pair$h]], index[[pair$k]]] +
      crossprod(weighted[[pair$h]][pair$first, , drop = FALSE],
                part_design(block$parts[[pair$k]], pair$second))
  }
  list(H0 = H0, g = g)
}

# Fits one unit. `histories` is the named list of the partners' trains (the
# names are the terms), `y` the counts, `left` the bins' left edges.
# `inputs`, when given, is a function of the rows that returns the parts of
# the shared inputs there (see input_parts()): their columns follow the
# histories'.
network_unit_fit <- function(y, left, binwidth, histories, terms, basis,
                             select, control, epochs = NULL, inputs = NULL) {
  n <- length(y)
  width <- basis$df
  m <- length(histories)
  # One penalty per history and kind, acting on the history's block.
  penalties <- list()
  for (h in seq_len(m)) for (q in penalty_set(basis$penalty, select, terms[h])) {
    penalties[[length(penalties) + 1L]] <- c(
      q, list(index = 1L + (h - 1L) * width + seq_len(width)))
  }
  index <- lapply(seq_len(m), function(h) 1L + (h - 1L) * width + seq_len(width))
  input_names <- character(0)
  if (!is.null(inputs)) {
    # The inputs' widths, names and penalties, read from their first row.
    for (part in inputs(1L)) {
      at <- 1L + m * width + length(input_names) + seq_along(part$names)
      index[[length(index) + 1L]] <- at
      input_names <- c(input_names, part$names)
      for (q in part$penalties) {
        penalties[[length(penalties) + 1L]] <- c(q, list(index = at))
      }
    }
  }
  p <- 1L + m * width + length(input_names)
  offset <- log(binwidth)
  starts <- block_ranges(n, control$block)
  # The rows the fit reads: the unit's rows merged where their designs are
  # identical, or the rows themselves where they are mostly distinct.
  merged <- merge_design_rows(y, starts, function(rows) {
    network_block_designs(left, rows, basis, histories, epochs, inputs)
  }, control$merge_share)
  if (is.null(merged)) {
    counts <- y
    multiplicity <- NULL
    build <- function(rows) {
      network_block_sparse(left, rows, y[rows], basis, histories, epochs,
                           inputs)
    }
  } else {
    counts <- merged$counts
    multiplicity <- merged$multiplicity
    starts <- block_ranges(length(counts), control$block)
    build <- function(rows) sparse_by_rows(merged$designs(rows), counts[rows])
  }
  rows_read <- length(counts)
  # The first blocks are kept while together they fit in `cache` bytes,
  # and the others built anew on every pass: a design a little larger than
  # the cache costs the rebuilding of the blocks beyond it only.
  cache <- list()
  held <- 0
  for (b in seq_along(starts)) {
    block <- build(starts[[b]])
    held <- held + network_block_bytes(block)
    if (held > control$cache) break
    cache[[b]] <- block
  }
  block <- NULL
  # One pass at `beta`: X'WX, X'(y - mu), the log-likelihood and the
  # fitted means (those of the fit's last pass are the fit's own).
  pass <- function(beta) {
    H0 <- matrix(0, p, p)
    g <- numeric(p)
    ll <- 0
    fitted <- numeric(rows_read)
    for (b in seq_along(starts)) {
      block <- if (b <= length(cache)) cache[[b]] else build(starts[[b]])
      eta <- network_block_eta(block, beta, offset, index)
      mu <- exp(eta)
      # The mean per bin; a merged row's mean is its bins' together.
      fitted[starts[[b]]] <- mu
      if (!is.null(multiplicity)) mu <- mu * multiplicity[starts[[b]]]
      yb <- counts[starts[[b]]]
      added <- network_block_accumulate(block, mu, yb, H0, g, index)
      H0 <- added$H0
      g <- added$g
      ll <- ll + sum(yb * eta - mu)
    }
    # Only the upper triangle was accumulated.
    H0[lower.tri(H0)] <- t(H0)[lower.tri(H0)]
    list(H0 = H0, g = g, ll = ll, fitted = fitted)
  }
  mean_rate <- sum(y) / (n * binwidth)
  base <- pass(c(log(mean_rate), numeric(p - 1L)))
  # Without selection the null space of each roughness penalty (the lines
  # of B-splines) is unpenalised, and the data alone must determine it:
  # they cannot where too few of a sender's events precede the unit's bins
  # within the lags. X'WX is then singular there at any weights, and so is
  # every penalised system: said here, rather than as a failed Cholesky.
  free <- if (select) matrix(0, width, 0L) else null_space_basis(basis$penalty)
  for (h in seq_len(m)[ncol(free) > 0L]) {
    block <- base$H0[index[[h]], index[[h]]]
    e <- eigen(crossprod(free, block %*% free), symmetric = TRUE,
               only.values = TRUE)$values
    if (!(min(e) > 1e-10 * max(e))) {
      stop(sprintf("with `select = FALSE` the unpenalised part of the filter of `%s` (its lines in the lag) is not determined: too few of its events precede this unit's within the lags. Fit with `select = TRUE`, or leave it out of `partners`.",
                   terms[h]), call. = FALSE)
    }
  }
  # The smoothing parameters' scale: the data's weight on each block
  # against the penalty's size.
  scale <- vapply(penalties, function(q) {
    mean(diag(base$H0)[q$index]) / mean(diag(q$S)[diag(q$S) > 0])
  }, 0)
  one_start <- function(lambda) {
    beta <- c(log(mean_rate), numeric(p - 1L))
    state <- base
    converged <- FALSE
    # Parameters held where they are: see below.
    fixed <- gone_before <- logical(length(penalties))
    moved_before <- Inf
    for (iteration in seq_len(control$max_iterations)) {
      # The Fellner-Schall updates start only the first iteration: later
      # ones begin at the optimum of the last, where Newton steps alone
      # leave converged parameters where they are (updates followed by
      # Newton steps return within the tolerance, not to the same point,
      # and that noise would hold the coefficients from converging).
      inner <- tryCatch(
        fellner_schall(state$H0, drop(state$H0 %*% beta) + state$g,
                       lambda, penalties, scale, control,
                       if (iteration == 1L) 5L else 0L, fixed),
        error = function(e) NULL)
      # A penalised system that is no longer positive definite (X'WX loses
      # rank where the means of a filter heading for minus infinity
      # underflow) ends the iteration unconverged, at the last coefficients
      # whose system was solved: the unit is then reported as not
      # converged.
      if (is.null(inner)) {
        if (iteration == 1L) stop("the penalised system of the fit is singular at its start.")
        state <- solved$state
        beta <- solved$beta
        break
      }
      solved <- list(state = state, beta = beta)
      # A penalty that leaves its part less than a millionth of a degree
      # of freedom at the optimum of two working models in a row has
      # shrunk it away. REML is flat in its parameter there, so Newton
      # steps would move it on rounding alone, and the part's coefficients
      # with it (by 1/lambda, against standard errors of 1/sqrt(lambda)),
      # holding the iteration from converging: it is held where it is.
      gone <- inner$share < 1e-6 * vapply(penalties, function(q) q$rank, 0)
      if (iteration >= 2L) fixed <- fixed | (gone & gone_before)
      gone_before <- gone
      step <- inner$beta - beta
      lambda <- inner$lambda
      beta_old <- beta
      beta <- inner$beta
      state <- pass(beta)
      # A step that overflows the means is halved until it does not.
      halvings <- 0L
      while (!is.finite(state$ll) && halvings < 30L) {
        step <- step / 2
        beta <- beta_old + step
        state <- pass(beta)
        halvings <- halvings + 1L
      }
      # Converged when no coefficient moves by more than `tolerance` of its
      # standard error: a part that the penalty drives to zero moves as
      # 1/lambda, its standard error as 1/sqrt(lambda), so it does not hold
      # the iteration up. Or when the steps, below a millionth of a
      # standard error, stop shrinking: in a part shrunk by a smoothing
      # parameter 1e10 times its data's weight the solve's rounding leaves
      # steps of that size for ever. Or when no coefficient moves by more
      # than 1e-4 * `tolerance` of the largest (at least 1): the linear
      # predictor then moves by rounding alone, however small a standard
      # error (a part shrunk away has standard errors of 1e-7 and less,
      # against which rounding steps of 1e-14 never fall below the first
      # rule).
      moved <- max(abs(step) / sqrt(inner$variance))
      still <- max(abs(step)) <= 1e-4 * control$tolerance * max(1, abs(beta))
      if (moved <= control$tolerance || still ||
          (moved <= 1e-6 && moved > moved_before / 2)) {
        converged <- TRUE
        break
      }
      moved_before <- moved
    }
    finish_unit_fit(state, beta, lambda, penalties, p, converged, iteration)
  }
  shrunk <- one_start(scale * 1e4)
  unshrunk <- one_start(scale * 1e-4)
  # The better REML score decides between starts that both converged; a
  # start that did not is no stationary point, and its score compares with
  # nothing.
  first <- if (shrunk$converged == unshrunk$converged) {
    shrunk$reml <= unshrunk$reml
  } else shrunk$converged
  better <- if (first) shrunk else unshrunk
  better$start <- if (first) "shrunk" else "unshrunk"
  better$reml_starts <- c(shrunk = shrunk$reml, unshrunk = unshrunk$reml)
  better$names <- c("(Intercept)",
                    paste0(rep(terms, each = width), colnames(basis$B)),
                    input_names)
  better$sp_names <- vapply(penalties, function(q) q$name, "")
  # The fitted means per bin of the original rows.
  if (!is.null(merged)) better$fitted <- better$fitted[merged$group]
  better$rows_read <- rows_read
  better
}

# The smoothing parameters that minimise the working model's REML
# criterion for fixed H0 = X'WX and b0 = X'Wz, and the coefficients there:
#   V(rho) = -b0' beta / 2 + log|H| / 2 - sum_j rank_j rho_j / 2,
# rho = log lambda, beta = H^-1 b0, H = H0 + sum_j lambda_j S_j (with
# constants dropped). A few generalised Fellner-Schall updates (`updates`)
# start it (they need only the traces); Newton steps on rho, with
# the exact Hessian made positive definite and halved until V decreases,
# then converge fast where the update alone crawls (several parameters that
# trade off, or one heading for its bound). The parameters are bounded to
# 1e-8 to 1e8 times each penalty's scale: beyond, H is too badly
# conditioned for the traces, and a part shrunk by 1e8 times its data's
# weight is zero for every purpose. Parameters marked `fixed` keep their
# values. Returned: the coefficients, the smoothing parameters, the
# variances (diagonal of H^-1) and, per penalty, the degrees of freedom its
# part keeps (`share`, rank_j - lambda_j tr(H^-1 S_j)).
fellner_schall <- function(H0, b0, lambda, penalties, scale, control,
                           updates = 5L, fixed = logical(length(penalties))) {
  ranks <- vapply(penalties, function(q) q$rank, 0)
  lower <- log(scale * 1e-8)
  upper <- log(scale * 1e8)
  rho <- pmin(pmax(log(lambda), lower), upper)
  M <- length(penalties)
  criterion <- function(solved, rho) {
    -sum(b0 * solved$beta) / 2 + sum(log(diag(solved$R))) - sum(ranks * rho) / 2
  }
  # tr(H^-1 S_j) for every penalty j.
  penalty_traces <- function(solved) {
    vapply(penalties, function(q) sum(solved$Hinv[q$index, q$index] * q$S), 0)
  }
  solved <- penalised_solve(H0, b0, exp(rho), penalties)
  for (k in seq_len(updates)) {
    trace <- penalty_traces(solved)
    new <- rho
    for (q in which(!fixed)) {
      i <- penalties[[q]]$index
      S <- penalties[[q]]$S
      size <- sum(solved$beta[i] * (S %*% solved$beta[i]))
      update <- (ranks[q] - exp(rho[q]) * trace[q]) / size
      new[q] <- if (is.finite(update) && update > 0) log(update) else upper[q]
    }
    rho <- pmin(pmax(new, lower), upper)
    solved <- penalised_solve(H0, b0, exp(rho), penalties)
  }
  value <- criterion(solved, rho)
  for (k in seq_len(control$max_updates)) {
    lambda <- exp(rho)
    Hinv <- solved$Hinv
    beta <- solved$beta
    # Per penalty: H^-1 S_j (the columns of its block) and S_j beta.
    HS <- lapply(penalties, function(q) Hinv[, q$index, drop = FALSE] %*% q$S)
    Sb <- lapply(penalties, function(q) drop(q$S %*% beta[q$index]))
    size <- vapply(seq_len(M), function(q) {
      sum(beta[penalties[[q]]$index] * Sb[[q]])
    }, 0)
    trace <- vapply(seq_len(M), function(q) {
      sum(diag(HS[[q]][penalties[[q]]$index, , drop = FALSE]))
    }, 0)
    gradient <- (lambda * size + lambda * trace - ranks) / 2
    hessian <- matrix(0, M, M)
    for (j in seq_len(M)) for (l in j:M) {
      ij <- penalties[[j]]$index
      il <- penalties[[l]]$index
      # beta' S_j H^-1 S_l beta and tr(H^-1 S_j H^-1 S_l).
      cross <- sum(Sb[[j]] * (Hinv[ij, il, drop = FALSE] %*% Sb[[l]]))
      traces <- sum(HS[[j]][il, , drop = FALSE] * t(HS[[l]][ij, , drop = FALSE]))
      hessian[j, l] <- hessian[l, j] <-
        -lambda[j] * lambda[l] * (2 * cross + traces) / 2
    }
    diag(hessian) <- diag(hessian) + gradient + ranks / 2
    # Parameters at a bound that the gradient pushes further out stay there.
    free <- !((rho <= lower & gradient > 0) | (rho >= upper & gradient < 0) |
                fixed)
    if (!any(free) || max(abs(gradient[free])) <= control$sp_tolerance) break
    e <- eigen(hessian[free, free, drop = FALSE], symmetric = TRUE)
    values <- pmax(abs(e$values), max(abs(e$values)) * 1e-8, 1e-12)
    step <- numeric(M)
    step[free] <- -drop(e$vectors %*% (crossprod(e$vectors, gradient[free]) / values))
    longest <- max(abs(step))
    if (longest > 5) step <- step * 5 / longest
    improved <- FALSE
    for (halving in 0:30) {
      trial <- pmin(pmax(rho + step, lower), upper)
      trial_solved <- penalised_solve(H0, b0, exp(trial), penalties)
      trial_value <- criterion(trial_solved, trial)
      if (trial_value <= value) {
        improved <- TRUE
        break
      }
      step <- step / 2
    }
    if (!improved) break
    small <- max(abs(trial - rho)) <= control$sp_tolerance
    rho <- trial
    solved <- trial_solved
    value <- trial_value
    if (small) break
  }
  list(beta = solved$beta, lambda = exp(rho), variance = diag(solved$Hinv),
       share = ranks - exp(rho) * penalty_traces(solved))
}

penalty_total <- function(lambda, penalties, p) {
  S <- matrix(0, p, p)
  for (q in seq_along(penalties)) {
    i <- penalties[[q]]$index
    S[i, i] <- S[i, i] + lambda[q] * penalties[[q]]$S
  }
  S
}

penalised_solve <- function(H0, b0, lambda, penalties) {
  p <- nrow(H0)
  H <- H0 + penalty_total(lambda, penalties, p)
  R <- chol(H)
  list(beta = backsolve(R, forwardsolve(t(R), b0)), Hinv = chol2inv(R),
       R = R)
}

# The fit at its coefficients: the Bayesian covariance (H0 + S)^-1 at the
# final weights, the effective degrees of freedom per coefficient and the
# Laplace REML score (without the constants both starts share; lower is
# better).
finish_unit_fit <- function(state, beta, lambda, penalties, p, converged,
                            iterations) {
  S <- penalty_total(lambda, penalties, p)
  R <- chol(state$H0 + S)
  Vp <- chol2inv(R)
  edf <- rowSums(Vp * state$H0)
  log_det_S <- sum(vapply(seq_along(penalties), function(q) {
    penalties[[q]]$rank * log(lambda[q])
  }, 0))
  reml <- -state$ll + 0.5 * sum(beta * (S %*% beta)) +
    sum(log(diag(R))) - 0.5 * log_det_S
  list(beta = beta, Vp = Vp, edf = edf, lambda = lambda, reml = reml,
       ll = state$ll, fitted = state$fitted, converged = converged,
       iterations = iterations)
}

# The rows 1..n in consecutive blocks of `size` (the last one shorter),
# named by their number: split(seq_len(n), ceiling(seq_len(n) / size))
# without the factor that costs seconds at 1e7 rows.
block_ranges <- function(n, size) {
  n <- as.integer(n)
  size <- as.integer(size)
  count <- (n + size - 1L) %/% size
  ranges <- lapply(seq_len(count), function(b) {
    seq.int((b - 1L) * size + 1L, min(b * size, n))
  })
  names(ranges) <- as.character(seq_len(count))
  ranges
}
