-- Application database of the suite (reference schema for tests, the demo and a new
-- factory). Load into an empty database with the mariadb client, e.g.
--   mariadb qzp_work < db/app_schema.sql
-- Text columns compared "exactly" by the program (rule names, login names, card numbers)
-- use a binary no-pad collation, so the database agrees with the program about which
-- texts are equal: letter case and trailing blanks count.

SET NAMES utf8mb4;

-- Key/value settings shared by the suite's modules (production database parameters).
CREATE TABLE global_cfg (
  sKey VARCHAR(100) NOT NULL,
  sVal TEXT NULL,
  PRIMARY KEY (sKey)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Weight groups of the warp-yarn weighing; the upsert of a definition updates the row of
-- an existing grp_name.
CREATE TABLE lcy_weight_group (
  grp_id INT NOT NULL AUTO_INCREMENT,
  grp_name VARCHAR(100) NOT NULL,
  grp_class VARCHAR(50) NOT NULL,
  create_time DATETIME NULL,
  cy_no VARCHAR(100) NULL,
  cy_dir VARCHAR(10) NULL,
  netw_low_limit DECIMAL(12,1) NULL,
  filter_min DECIMAL(12,1) NULL,
  filter_max DECIMAL(12,1) NULL,
  weights MEDIUMTEXT NULL,
  PRIMARY KEY (grp_id),
  UNIQUE KEY uk_lcy_weight_group_name (grp_name),
  KEY ix_lcy_weight_group_class (grp_class)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per weighed bobbin (warp-yarn weighing and partitioned weighing); appended only.
-- The quality analysis reads it through the two covering keys: a date range over every
-- machine (ix_lcy_weight_rec_day) and one machine over a long range (ix_lcy_weight_rec_machine);
-- they hold every column the analysis filters or adds up, so no row itself is read.
CREATE TABLE lcy_weight_rec (
  rec_id BIGINT NOT NULL AUTO_INCREMENT,
  cy_no VARCHAR(100) NULL,
  cy_dir VARCHAR(10) NULL,
  product_date DATE NULL,
  machine_num VARCHAR(20) NULL,
  gross_w DECIMAL(12,1) NULL,
  tube_w DECIMAL(12,1) NULL,
  weighter VARCHAR(100) NULL,
  rec_time DATETIME NULL,
  PRIMARY KEY (rec_id),
  KEY ix_lcy_weight_rec_lot (cy_no, cy_dir),
  KEY ix_lcy_weight_rec_day (product_date, machine_num, cy_no, cy_dir, weighter, gross_w, tube_w),
  KEY ix_lcy_weight_rec_machine (machine_num, product_date, rec_time, cy_no, cy_dir, weighter,
                                 gross_w, tube_w)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Partition rules of the customer's products; rule names are compared exactly.
CREATE TABLE wl_wp_rules (
  rule_name VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  cy_no_a VARCHAR(100) NULL,
  cy_dir_a VARCHAR(10) NULL,
  cy_no_b VARCHAR(100) NULL,
  cy_dir_b VARCHAR(10) NULL,
  weight_ratio DECIMAL(12,2) NULL,
  PRIMARY KEY (rule_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE wl_wp_ranges (
  range_id INT NOT NULL AUTO_INCREMENT,
  rule_name VARCHAR(100) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  A_minW DECIMAL(12,1) NULL,
  A_maxW DECIMAL(12,1) NULL,
  B_minW DECIMAL(12,1) NULL,
  B_maxW DECIMAL(12,1) NULL,
  PRIMARY KEY (range_id),
  KEY ix_wl_wp_ranges_rule (rule_name, A_minW)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Machines of the factory; the covering machines have machine_class '包覆机'. The spindle
-- count is kept in machine_attr (JSON) and read through machine_spindles.
CREATE TABLE machines (
  machine_id INT NOT NULL AUTO_INCREMENT,
  machine_num VARCHAR(20) NOT NULL,
  machine_class VARCHAR(50) NOT NULL,
  machine_position VARCHAR(100) NULL,
  machine_model VARCHAR(100) NULL,
  machine_attr TEXT NULL,
  machine_spindles INT AS (
    IF(JSON_VALUE(machine_attr, '$.spindle_count') REGEXP '^[0-9]{1,9}$',
       CAST(JSON_VALUE(machine_attr, '$.spindle_count') AS UNSIGNED), NULL)) VIRTUAL,
  note VARCHAR(255) NULL,
  disp_ord INT NOT NULL DEFAULT 0,
  PRIMARY KEY (machine_id),
  UNIQUE KEY uk_machines_num (machine_num),
  KEY ix_machines_class (machine_class, disp_ord)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Paper tube weights per product date, machine, lot and twist.
CREATE TABLE cy_tube_weights (
  tube_id INT NOT NULL AUTO_INCREMENT,
  product_date DATE NOT NULL,
  machine_num VARCHAR(20) NOT NULL,
  cy_no VARCHAR(100) NULL,
  cy_dir VARCHAR(10) NULL,
  tube_spec VARCHAR(100) NULL,
  tube_color VARCHAR(100) NULL,
  tube_weight_min DECIMAL(12,4) NULL,
  tube_weight_max DECIMAL(12,4) NULL,
  PRIMARY KEY (tube_id),
  KEY ix_cy_tube_weights_day (product_date, machine_num, cy_dir)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Employees; login names and card numbers are looked up with exact equality.
CREATE TABLE org_employees (
  emp_id INT NOT NULL AUTO_INCREMENT,
  disp_ord INT NOT NULL DEFAULT 0,
  emp_name VARCHAR(50) NOT NULL DEFAULT '',
  card_no VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL,
  login_id VARCHAR(50) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL,
  login_passwd VARCHAR(100) NOT NULL DEFAULT '',
  login_forbidden TINYINT NOT NULL DEFAULT 0,
  left_flag TINYINT NOT NULL DEFAULT 0,
  last_login_time DATETIME NULL,
  last_login_client VARCHAR(100) NULL,
  PRIMARY KEY (emp_id),
  UNIQUE KEY uk_org_employees_login (login_id),
  KEY ix_org_employees_card (card_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Roles and what they grant. A role with all_privileges holds every privilege; otherwise
-- its rows in sys_role_privileges grant single privilege ids (the node_data of the leaves
-- of the privilege tree in sys_trees), for one department or, with dept_id 0, for all.
CREATE TABLE sys_roles (
  role_id INT NOT NULL AUTO_INCREMENT,
  role_name VARCHAR(50) NOT NULL,
  all_privileges TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (role_id),
  UNIQUE KEY uk_sys_roles_name (role_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE sys_role_privileges (
  role_id INT NOT NULL,
  priv_id INT NOT NULL,
  dept_id INT NOT NULL DEFAULT 0,
  PRIMARY KEY (role_id, priv_id, dept_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An employee's roles (a role listed twice is tolerated; readers keep it once).
CREATE TABLE org_employee_role_map (
  map_id INT NOT NULL AUTO_INCREMENT,
  emp_id INT NOT NULL,
  role_id INT NOT NULL,
  PRIMARY KEY (map_id),
  KEY ix_org_employee_role_map_emp (emp_id, role_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Audit trail of logins.
CREATE TABLE op_log (
  log_id BIGINT NOT NULL AUTO_INCREMENT,
  op_time DATETIME NOT NULL,
  operator VARCHAR(100) NULL,
  client VARCHAR(100) NULL,
  op_type VARCHAR(50) NULL,
  op_desc VARCHAR(500) NULL,
  PRIMARY KEY (log_id),
  KEY ix_op_log_time (op_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The suite's modules and their stored executables.
CREATE TABLE desktop_app_modules (
  module_id INT NOT NULL AUTO_INCREMENT,
  module_name VARCHAR(200) NOT NULL,
  icon MEDIUMBLOB NULL,
  disp_ord INT NOT NULL DEFAULT 0,
  fn32 VARCHAR(255) NULL,
  v32 VARCHAR(50) NULL,
  fn64 VARCHAR(255) NULL,
  v64 VARCHAR(50) NULL,
  PRIMARY KEY (module_id),
  UNIQUE KEY uk_desktop_app_modules_name (module_name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE desktop_app_files (
  app_name VARCHAR(200) NOT NULL,
  target_OS VARCHAR(20) NOT NULL,
  part_no INT NOT NULL,
  app_ver VARCHAR(50) NULL,
  file_data MEDIUMBLOB NULL,
  PRIMARY KEY (app_name, target_OS, part_no)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Trees of the suite; the privilege tree is tree_name '系统权限'.
CREATE TABLE sys_trees (
  node_id INT NOT NULL AUTO_INCREMENT,
  tree_name VARCHAR(50) NOT NULL,
  parent_id INT NULL,
  ord INT NULL,
  node_level INT NULL,
  node_type INT NOT NULL DEFAULT 0,
  node_title VARCHAR(100) NULL,
  node_data INT NULL,
  node_text VARCHAR(255) NULL,
  PRIMARY KEY (node_id),
  KEY ix_sys_trees_parent (tree_name, parent_id, node_title)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

DELIMITER //

-- Non-zero when the user exists, has neither left nor been forbidden, and one of the
-- user's roles grants the privilege (for the department, or for all with dept_id 0).
CREATE FUNCTION fnHasPrivilege(p_login_id VARCHAR(50), p_dept_id INT, p_priv_id INT)
RETURNS INT
READS SQL DATA
BEGIN
  RETURN EXISTS (
    SELECT 1
      FROM org_employees e
      JOIN org_employee_role_map m ON m.emp_id = e.emp_id
      JOIN sys_roles r ON r.role_id = m.role_id
     WHERE e.login_id = p_login_id
       AND e.left_flag = 0 AND e.login_forbidden = 0
       AND (r.all_privileges <> 0
            OR EXISTS (SELECT 1 FROM sys_role_privileges rp
                        WHERE rp.role_id = r.role_id AND rp.priv_id = p_priv_id
                          AND (rp.dept_id = 0 OR rp.dept_id = IFNULL(p_dept_id, 0)))));
END //

-- Non-zero when the login name and password match (exact text, an unset password only
-- matches an empty one), the user may log in, and holds the module's privilege.
CREATE FUNCTION fnCanLogin(p_login_id VARCHAR(50), p_password VARCHAR(100), p_module_priv_id INT)
RETURNS INT
READS SQL DATA
BEGIN
  DECLARE v_passwd VARCHAR(100);
  DECLARE v_left, v_forbidden INT;
  SELECT login_passwd, left_flag, login_forbidden INTO v_passwd, v_left, v_forbidden
    FROM org_employees WHERE login_id = p_login_id;
  IF v_passwd IS NULL OR p_password IS NULL THEN
    RETURN 0;
  END IF;
  IF CAST(v_passwd AS BINARY) <> CAST(p_password AS BINARY) OR v_left <> 0 OR v_forbidden <> 0 THEN
    RETURN 0;
  END IF;
  RETURN fnHasPrivilege(p_login_id, 0, p_module_priv_id);
END //

DELIMITER ;

-- Signatures of the executables stored in desktop_app_files: an Ed25519 signature (by the
-- administrator's key) over the module, the target, the version and the SHA-256 digest of
-- the packed executable. A workstation starts a downloaded executable only when they match.
-- size_signature signs the same and the packed size as well; workstations check the parts'
-- sizes against it before they download any part (signature serves older builds).
CREATE TABLE desktop_app_file_signatures (
  app_name VARCHAR(200) NOT NULL,
  target_OS VARCHAR(20) NOT NULL,
  app_ver VARCHAR(50) NOT NULL,
  sha256 BINARY(32) NOT NULL,
  signature BINARY(64) NOT NULL,
  packed_size BIGINT NULL,
  size_signature BINARY(64) NULL,
  PRIMARY KEY (app_name, target_OS)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Marks of the statement batches the workstations' background writers commit: each batch
-- inserts a random token in its own transaction, so that after a crash a workstation can
-- tell whether the batch it had in flight arrived. The next batch of the same workstation
-- deletes the mark again. Each weighing row a workstation sends commits a mark of its own
-- here as well, so that a copy of the row queued again after a power cut is left out; the
-- workstations delete marks older than 180 days. Optional: without it (or without the rights
-- select, insert, delete on it) batches go unmarked.
CREATE TABLE desktop_sql_batches (
  token CHAR(32) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (token),
  KEY created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
